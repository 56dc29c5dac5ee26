#include "devlink/testing/turn_server.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <string_view>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "devlink/testing/find_program.hpp"
#include "devlink/testing/stun_probe.hpp"
#include "devlink/utf8.hpp"
#include "devlink/utf8_path.hpp"

namespace devlink::testing {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr int kPortAttempts = 3;
// Between two looks at the child while it starts or stops.
constexpr auto kStartSlice = std::chrono::milliseconds(200);
constexpr auto kStopPoll = std::chrono::milliseconds(10);

// A UDP port nobody holds right now on `ip`: the system picks one for a
// socket that is closed again at once. Another program may take it before
// coturn binds it; start() then tries another.
Result<std::uint16_t, std::string> free_udp_port(const asio::ip::address& ip) {
  asio::io_context io;
  udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(ip.is_v4() ? udp::v4() : udp::v6(), ec);
  if (!ec) socket.bind(udp::endpoint(ip, 0), ec);
  if (ec) return fail("no free UDP port on " + ip.to_string() + ": " + ec.message());
  const std::uint16_t port = socket.local_endpoint(ec).port();
  if (ec) return fail("no free UDP port on " + ip.to_string() + ": " + ec.message());
  return port;
}

// The first port of a relay range of `count` that starts at a free port,
// moved down where it would run past 65535 and clear of `listening`.
Result<std::uint16_t, std::string> relay_range_start(const asio::ip::address& ip,
                                                     std::uint16_t count, std::uint16_t listening) {
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    auto port = free_udp_port(ip);
    if (!port) return fail(port.error());
    const unsigned first = std::min<unsigned>(*port, 65536u - count);
    if (listening < first || listening >= first + count) return static_cast<std::uint16_t>(first);
  }
  return fail("no relay port range clear of the listening port");
}

// Unique within this process (a test may run two servers) and to this test.
std::filesystem::path scratch_path() {
  static std::atomic<int> serial = 0;
  return per_test_path("turn-server-" + std::to_string(++serial));
}

std::string seconds_option(std::string_view name, std::chrono::seconds value) {
  return std::string(name) + "=" + std::to_string(value.count());
}

}  // namespace

std::optional<std::filesystem::path> find_turnserver() {
  return find_program("turnserver");
}

TurnServer::TurnServer(TurnServerOptions options)
    : options_(std::move(options)), scratch_(scratch_path()) {}

TurnServer::~TurnServer() {
  stop();
}

std::filesystem::path TurnServer::log_path() const {
  return scratch_.path() / "turnserver.log";
}

std::string TurnServer::log_tail(std::size_t max_bytes) const {
  std::ifstream in(log_path(), std::ios::binary);
  if (!in) return "(no log)";
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  const std::streamoff from =
      std::max<std::streamoff>(0, size - static_cast<std::streamoff>(max_bytes));
  in.seekg(from);
  std::string bytes(static_cast<std::size_t>(size - from), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  std::string shown;
  // Line by line, so that the tail still reads as lines.
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t end = std::min(bytes.find('\n', start), bytes.size());
    utf8::append_escaped(shown, std::string_view(bytes).substr(start, end - start),
                         utf8::Quotes::Keep);
    shown += '\n';
    start = end + 1;
  }
  return shown;
}

TurnServerInfo TurnServer::info() const {
  TurnServerInfo info;
  info.address = address_;
  info.realm = options_.realm;
  if (options_.shared_secret) {
    info.shared_secret = *options_.shared_secret;
  } else {
    info.users = options_.users;
  }
  return info;
}

std::vector<std::string> TurnServer::arguments(std::uint16_t port, std::uint16_t relay_min) const {
  const std::string dir = utf8_path(scratch_.path());
  const std::string ip = options_.ip.to_string();
  std::vector<std::string> args = {
      "-n",  // no configuration file
      // Its log in the scratch folder, in one file (no date in its name,
      // no rollover), not repeated on standard output.
      "--log-file=" + dir + "/turnserver.log",
      "--simple-log",
      "--no-stdout-log",
      "--pidfile=" + dir + "/turnserver.pid",
      "--userdb=" + dir + "/turndb",
      // Plain UDP only: no CLI (it would listen on TCP 5766), no TCP, TLS or
      // DTLS listeners on ports nobody checked were free.
      "--no-cli",
      "--no-tcp",
      "--no-tls",
      "--no-dtls",
      "--fingerprint",
      "--no-software-attribute",
      "--realm=" + options_.realm,
      "--listening-ip=" + ip,
      "--relay-ip=" + ip,
      "--listening-port=" + std::to_string(port),
      "--min-port=" + std::to_string(relay_min),
      "--max-port=" + std::to_string(relay_min + options_.relay_ports - 1),
  };
  if (options_.ip.is_loopback()) args.push_back("--allow-loopback-peers");
  if (options_.shared_secret) {
    args.push_back("--use-auth-secret");
    args.push_back("--static-auth-secret=" + *options_.shared_secret);
  } else {
    args.push_back("--lt-cred-mech");
    for (const TurnUser& user : options_.users) {
      args.push_back("--user=" + user.name + ":" + user.password);
    }
  }
  if (options_.max_allocate_lifetime) {
    args.push_back(seconds_option("--max-allocate-lifetime", *options_.max_allocate_lifetime));
  }
  if (options_.permission_lifetime) {
    args.push_back(seconds_option("--permission-lifetime", *options_.permission_lifetime));
  }
  if (options_.channel_lifetime) {
    args.push_back(seconds_option("--channel-lifetime", *options_.channel_lifetime));
  }
  if (options_.verbose) args.push_back("-v");
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  return args;
}

Result<void, std::string> TurnServer::start() {
  if (running()) return fail(std::string("the TURN server is running already"));
  if (options_.relay_ports == 0) return fail(std::string("a relay range needs at least one port"));
  std::string why;
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    auto port = free_udp_port(options_.ip);
    if (!port) return fail(port.error());
    auto relay = relay_range_start(options_.ip, options_.relay_ports, *port);
    if (!relay) return fail(relay.error());
    auto started = run_on(*port, *relay);
    if (started) return {};
    why = std::move(started.error());
  }
  return fail(std::move(why));
}

Result<void, std::string> TurnServer::restart() {
  if (address_.port() == 0) return fail(std::string("the TURN server never answered: no port"));
  stop();
  return run_on(address_.port(), relay_min_);
}

Result<void, std::string> TurnServer::run_on(std::uint16_t port, std::uint16_t relay_min) {
  const auto program = find_turnserver();
  if (!program) return fail(std::string("turnserver is not installed (Debian package coturn)"));
  const udp::endpoint address(options_.ip, port);
  process::LaunchOptions launch;
  launch.program = program->string();
  launch.args = arguments(port, relay_min);
  // Everything it says goes to its log; before the log is open it only
  // writes a few notes to its standard outputs.
  launch.in = launch.out = launch.err = process::Stdio::Null;
  launch.working_directory = scratch_.str();
  auto child = process::launch(launch);
  if (!child) return fail(child.error());
  child_ = std::move(*child);

  const std::string where = options_.ip.to_string() + ":" + std::to_string(port);
  const auto deadline = Clock::now() + options_.start_timeout;
  for (;;) {
    process::ExitStatus status;
    if (child_.try_wait(status)) {
      return fail("turnserver on " + where + " ended (" + status.text() +
                  ") before it answered; its log ends with:\n" + log_tail());
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    if (stun_binding_answered(address, std::min(left, std::chrono::milliseconds(kStartSlice)))) {
      address_ = address;
      relay_min_ = relay_min;
      return {};
    }
  }
  stop();
  return fail("turnserver on " + where + " did not answer a Binding request within " +
              std::to_string(options_.start_timeout.count()) + " ms; its log ends with:\n" +
              log_tail());
}

void TurnServer::stop() {
  if (!running()) return;
  child_.kill_group(SIGTERM);
  const auto deadline = Clock::now() + options_.stop_timeout;
  process::ExitStatus status;
  while (Clock::now() < deadline) {
    if (child_.try_wait(status)) return;
    std::this_thread::sleep_for(kStopPoll);
  }
  child_.kill();
  child_.wait();
}

}  // namespace devlink::testing
