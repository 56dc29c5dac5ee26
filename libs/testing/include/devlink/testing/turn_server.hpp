#pragma once
// A coturn TURN server of a test's own: started in the foreground as a child
// process (devlink::process), on a listening port and a relay port range it
// picks itself, ready once it answers a STUN Binding request; stopped,
// restarted on the same port, and stopped for good when the object goes.
//
// Linux only: the Windows tests run under wine and reach the one the CTest
// fixture runs instead (shared_turn.hpp).
//
// Everything coturn writes stays in a scratch folder of the object's own:
// its log, its pid file and its user database (by default coturn would open
// /var/lib/turn/turndb and write its pid to /var/run). No configuration file
// is read (-n), so Debian's /etc/turnserver.conf never applies.

#ifndef _WIN32

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "devlink/process/child.hpp"
#include "devlink/result.hpp"
#include "devlink/testing/scoped_dir.hpp"
#include "devlink/testing/turn_info.hpp"

namespace devlink::testing {

struct TurnServerOptions {
  std::string realm = "devlink-test";
  // Where it listens and relays from. On loopback, peers on loopback may be
  // relayed to too (--allow-loopback-peers), as the tests' peers all are.
  boost::asio::ip::address ip = boost::asio::ip::address_v4::loopback();
  std::vector<TurnUser> users = {{"host", "hostpw"}, {"phone", "phonepw"}};
  // Set: shared-secret credentials (TurnServerInfo::shared_secret) instead of
  // `users`, which are then ignored.
  std::optional<std::string> shared_secret;
  // Unset: coturn's own (allocations at most 3600 s, permissions 300 s,
  // channels 600 s). Short ones let a test see expiry and refresh.
  std::optional<std::chrono::seconds> max_allocate_lifetime;
  std::optional<std::chrono::seconds> permission_lifetime;
  std::optional<std::chrono::seconds> channel_lifetime;
  // Relay ports: a range of this many (coturn skips ports that are taken).
  std::uint16_t relay_ports = 64;
  bool verbose = false;                 // -v: a log line for every request
  std::vector<std::string> extra_args;  // more coturn options, appended as given
  // Bounds: until the first answer, and from SIGTERM to exit (then SIGKILL).
  std::chrono::milliseconds start_timeout{10'000};
  std::chrono::milliseconds stop_timeout{5'000};
};

// The turnserver program on PATH, if any.
std::optional<std::filesystem::path> find_turnserver();

class TurnServer {
 public:
  explicit TurnServer(TurnServerOptions options = {});
  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;
  ~TurnServer();  // stop()

  // Picks a free listening port and a relay range, starts coturn and waits
  // until it answers a Binding request; a port that turns out taken (coturn
  // then keeps retrying the bind, never answering) is given up after
  // start_timeout for another, three ports at most. The error says why none
  // answered and quotes the end of coturn's log. Start from a thread that
  // lives as long as the server: the child dies with the thread that forked
  // it (child.hpp).
  Result<void, std::string> start();

  // SIGTERM, then waits for coturn to exit (it may take over a second),
  // SIGKILL after stop_timeout. Nothing when it is not running.
  void stop();

  // stop(), then start on the same listening port and relay range, so that
  // clients find it where it was (their allocations are gone).
  Result<void, std::string> restart();

  bool running() const { return child_.valid(); }
  pid_t pid() const { return child_.pid(); }  // -1 when not running
  // The listening socket of the last start that answered.
  boost::asio::ip::udp::endpoint address() const { return address_; }
  TurnServerInfo info() const;
  const TurnServerOptions& options() const { return options_; }

  std::filesystem::path log_path() const;
  // The display form (utf8.hpp) of the log's last `max_bytes` bytes, every
  // start's lines in one file.
  std::string log_tail(std::size_t max_bytes = 4096) const;

 private:
  std::vector<std::string> arguments(std::uint16_t port, std::uint16_t relay_min) const;
  Result<void, std::string> run_on(std::uint16_t port, std::uint16_t relay_min);

  TurnServerOptions options_;
  ScopedDir scratch_;
  process::Child child_;
  boost::asio::ip::udp::endpoint address_;
  std::uint16_t relay_min_ = 0;
};

}  // namespace devlink::testing

// Starts `server` (a TurnServer) in a test body, or ends the test: skipped
// when turnserver is not installed, failed when it does not start.
#define DEVLINK_START_TURN_SERVER(server)                                  \
  do {                                                                     \
    const auto devlink_turn_started = (server).start();                    \
    if (!devlink_turn_started && !::devlink::testing::find_turnserver()) { \
      GTEST_SKIP() << "turnserver is not installed";                       \
    }                                                                      \
    ASSERT_TRUE(devlink_turn_started) << devlink_turn_started.error();     \
  } while (false)

#endif  // _WIN32
