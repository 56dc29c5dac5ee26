#pragma once
// The host's durable state, one SQLite database in the state directory:
// issued pairing tokens (only their SHA-256 hashes), paired devices, message
// history per endpoint, and the spool of events waiting for each device.
//
// One connection, used by one thread at a time (an internal lock), in WAL mode
// with synchronous=FULL: a call that returned success has reached the disk, so
// an event spooled before a crash (kill -9 included) is there after restart.
// Other processes (a later pair-code) may write the same database meanwhile.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devlink/proto/records.hpp"
#include "devlink/result.hpp"

struct sqlite3;

namespace kiv_host {

using TokenHash = std::array<std::uint8_t, 32>;

template <class T>
using StoreResult = devlink::Result<T, std::string>;

class StateStore {
 public:
  // Opens (creating when needed) the database at `path`. A new database file
  // is created with mode 0600; SQLite gives its -wal and -shm files the same.
  // `busy_timeout` is how long a call waits for another process's write lock.
  static StoreResult<std::unique_ptr<StateStore>> open(
      const std::filesystem::path& path, std::chrono::milliseconds busy_timeout = std::chrono::seconds(5));

  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // Tokens.
  StoreResult<bool> add_token(const TokenHash& hash, std::uint64_t issued_ms);
  StoreResult<std::vector<TokenHash>> token_hashes();
  // Changes whenever another connection commits to the database; lets a
  // caller notice tokens issued by another process without reading them all.
  StoreResult<std::int64_t> data_version();

  // Paired devices: the device name, the token it paired with, when.
  StoreResult<bool> record_device(const std::string& device, const TokenHash& token, std::uint64_t now_ms);
  StoreResult<std::vector<std::string>> devices();

  // History. `limit` 0 returns every line; otherwise the newest `limit`
  // lines. Lines come oldest first either way.
  StoreResult<bool> append_history(const std::string& endpoint, const devlink::proto::HistoryEntry& entry);
  StoreResult<std::vector<devlink::proto::HistoryEntry>> history(const std::string& endpoint,
                                                                 std::uint32_t limit);
  // Every endpoint's history (endpoints by name), each cut the same way.
  StoreResult<std::vector<devlink::proto::EndpointHistory>> all_history(std::uint32_t limit);

  // Spool. `drain` hands out a device's events, oldest first, and deletes
  // exactly those in the same transaction: an event is handed out once, and a
  // failed drain hands out and deletes nothing.
  StoreResult<bool> spool(const std::string& device, const devlink::proto::SpoolEntry& entry);
  StoreResult<std::vector<devlink::proto::SpoolEntry>> drain(const std::string& device);

 private:
  explicit StateStore(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::mutex mutex_;
};

// Milliseconds since the Unix epoch, the timestamps the store keeps.
std::uint64_t now_ms();

}  // namespace kiv_host
