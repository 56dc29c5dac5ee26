#pragma once
// A Knot DNS server of a test's own: knotd started in the foreground as a
// child process (devlink::process) on 127.0.0.1, on a port it picks itself
// (UDP and TCP), serving one throw-away zone that takes TSIG-signed dynamic
// updates of TXT records below its apex; ready once it answers a SOA query
// for the zone; stopped, started again on the same port with the updates it
// took, and stopped for good when the object goes.
//
// Linux only, like the TURN server (turn_server.hpp).
//
// Everything knotd writes stays in a scratch folder of the object's own, kept
// short (knotd refuses a control socket path over 107 bytes): its
// configuration, pid file and control socket, the zone file (never written
// back: zonefile-sync -1) and the database (journal, timers), fresh for each
// object and kept across its starts. Its log, on its standard error, is kept
// in memory (log()). No system configuration (/etc/knot) applies.
//
// The zone, "nodes.test" by default:
//   @   SOA ns.<zone>. hostmaster.<zone>. 1 3600 600 86400 60
//   @   NS  ns
//   ns  A   127.0.0.1
// The key: hmac-sha256, a fresh random 32-byte secret for each object. The
// access list lets that key update TXT records of names below the apex, and
// nothing else: any other type, the apex itself, another key or a wrong
// secret are refused (NOTAUTH).

#ifndef _WIN32

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/ip/udp.hpp>

#include "devlink/process/child.hpp"
#include "devlink/result.hpp"
#include "devlink/testing/scoped_dir.hpp"

namespace devlink::testing {

struct DnsServerOptions {
  std::string zone = "nodes.test";   // without the final dot
  std::string key_name = "hostkey";  // the TSIG key's name, without the final dot
  // Bounds: until the first answer, and from SIGTERM to exit (then SIGKILL).
  std::chrono::milliseconds start_timeout{10'000};
  std::chrono::milliseconds stop_timeout{5'000};
};

// Why a server did not start.
struct DnsServerUnavailable {
  // True: knotd is not installed here and the test skips. False: it is and
  // did not start (the reason quotes the end of its log): the test fails.
  bool skip = false;
  std::string reason;
};

// The knotd program on PATH or in /usr/sbin, if any.
std::optional<std::filesystem::path> find_knotd();

class DnsServer {
 public:
  static constexpr std::string_view kAlgorithm = "hmac-sha256";
  static constexpr std::size_t kSecretSize = 32;
  using Secret = std::array<std::uint8_t, kSecretSize>;

  explicit DnsServer(DnsServerOptions options = {});
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;
  ~DnsServer();  // stop()

  // The first start picks a port free for both UDP and TCP and, should knotd
  // exit before it answers (another program took the port meanwhile), tries
  // another, three ports at most. Later starts use the same port and database,
  // so the zone holds the updates taken before. Each waits until the zone's
  // SOA is answered over UDP, start_timeout at most. Start from a thread that
  // lives as long as the server: the child dies with the thread that forked it
  // (child.hpp).
  Result<void, DnsServerUnavailable> start();

  // SIGTERM, then waits for knotd to exit, SIGKILL after stop_timeout; reaps
  // it, so nothing listens on its port afterwards. Nothing when not running.
  void stop();

  bool running() const { return child_.valid(); }
  pid_t pid() const { return child_.pid(); }  // -1 when not running
  // 127.0.0.1 and the port of the last start that answered (TCP listens on
  // the same port); port 0 before one did.
  boost::asio::ip::udp::endpoint address() const { return address_; }
  const std::string& zone() const { return options_.zone; }
  const std::string& key_name() const { return options_.key_name; }
  const Secret& secret() const { return secret_; }
  const std::string& secret_base64() const { return secret_base64_; }
  // "hmac-sha256:<key name>:<base64 secret>", as `knsupdate -y` takes it.
  std::string key_setting() const;
  const DnsServerOptions& options() const { return options_; }

  // The display form (utf8.hpp) of knotd's log, every start's lines, up to
  // the last 256 KiB; log_tail() the last `max_bytes` bytes of it.
  std::string log() const;
  std::string log_tail(std::size_t max_bytes = 4096) const;

 private:
  struct RunFailure {
    bool exited = false;  // before it answered: perhaps its port was taken
    std::string reason;
  };
  Result<void, RunFailure> run_on(const std::filesystem::path& knotd, std::uint16_t port);
  Result<void, std::string> write_files(std::uint16_t port) const;
  void read_log(process::UniqueFd pipe);
  void join_log_reader();

  DnsServerOptions options_;
  Secret secret_{};
  std::string secret_base64_;
  ScopedDir scratch_;
  process::Child child_;
  boost::asio::ip::udp::endpoint address_;

  // Filled by the reader thread while knotd runs; it ends at the end of the
  // pipe (knotd exited) and is joined by stop() or a failed start.
  std::thread log_reader_;
  mutable std::mutex log_mutex_;
  std::string log_;  // raw bytes, only the tail kept
};

}  // namespace devlink::testing

// Starts `server` (a DnsServer) in a test body, or ends the test: skipped
// when knotd is not installed, failed when it does not start.
#define DEVLINK_START_DNS_SERVER(server)                                    \
  do {                                                                      \
    const auto devlink_dns_started = (server).start();                      \
    if (!devlink_dns_started && devlink_dns_started.error().skip) {         \
      GTEST_SKIP() << devlink_dns_started.error().reason;                   \
    }                                                                       \
    ASSERT_TRUE(devlink_dns_started) << devlink_dns_started.error().reason; \
  } while (false)

#endif  // _WIN32
