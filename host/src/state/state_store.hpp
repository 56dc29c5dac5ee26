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
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "devlink/proto/records.hpp"
#include "devlink/result.hpp"
#include "state/spool_lease.hpp"
#include "state/tokens.hpp"

struct sqlite3;

namespace kiv_host {

class StateStore {
 public:
  // Opens (creating when needed) the database at `path`. A new database file
  // is created with mode 0600; SQLite gives its -wal and -shm files the same.
  // `busy_timeout` is how long a call waits for another process's write lock.
  static StateResult<std::unique_ptr<StateStore>> open(
      const std::filesystem::path& path,
      std::chrono::milliseconds busy_timeout = std::chrono::seconds(5));

  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // Tokens.
  StateResult<bool> add_token(const TokenHash& hash, std::uint64_t issued_ms);
  StateResult<std::vector<TokenHash>> token_hashes();
  // Changes whenever another connection commits to the database; lets a
  // caller notice tokens issued by another process without reading them all.
  StateResult<std::int64_t> data_version();

  // Paired devices: the device name, the token it paired with, when.
  StateResult<bool> record_device(const std::string& device, const TokenHash& token,
                                  std::uint64_t now_ms);
  StateResult<std::vector<std::string>> devices();

  // History. `limit` 0 returns every line; otherwise the newest `limit`
  // lines. Lines come oldest first either way.
  StateResult<bool> append_history(const std::string& endpoint,
                                   const devlink::proto::HistoryEntry& entry);
  StateResult<std::vector<devlink::proto::HistoryEntry>> history(const std::string& endpoint,
                                                                 std::uint32_t limit);
  // Every endpoint's history (endpoints by name), each cut the same way.
  StateResult<std::vector<devlink::proto::EndpointHistory>> all_history(std::uint32_t limit);

  // Spool. `lease_spool` hands out a device's oldest events that no open
  // lease holds, as many as fit `budget` (`cost` is what one event adds),
  // stopping at the first that does not fit, and leases their rows. An event
  // whose cost alone exceeds the budget could never be handed out: it is
  // deleted in the same transaction and counted in `dropped`. A failed call
  // hands out, leases and deletes nothing.
  StateResult<bool> spool(const std::string& device, const devlink::proto::SpoolEntry& entry);
  StateResult<SpoolBatch> lease_spool(
      const std::string& device, std::size_t budget,
      const std::function<std::size_t(const devlink::proto::SpoolEntry&)>& cost);

 private:
  friend class SpoolLease;
  explicit StateStore(sqlite3* db) : db_(db) {}
  StateResult<bool> commit_lease(std::uint64_t id);
  void release_lease(std::uint64_t id);

  sqlite3* db_;
  std::mutex mutex_;
  // Leases have a lock of their own, so a release (on the I/O thread) never
  // waits for the database. Taken after mutex_ where both are needed.
  std::mutex lease_mutex_;
  std::uint64_t next_lease_ = 1;
  std::unordered_map<std::uint64_t, std::vector<std::int64_t>> leases_;  // lease -> row ids
  std::unordered_set<std::int64_t> leased_rows_;
};

}  // namespace kiv_host
