#include "devlink/testing/dns_server.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <random>
#include <system_error>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "devlink/testing/dns_probe.hpp"
#include "devlink/testing/find_program.hpp"
#include "devlink/utf8.hpp"
#include "devlink/utf8_path.hpp"

namespace devlink::testing {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr int kPortAttempts = 3;
constexpr int kProbePortAttempts = 16;
// Between two looks at the child while it starts or stops.
constexpr auto kStartSlice = std::chrono::milliseconds(100);
constexpr auto kStopPoll = std::chrono::milliseconds(5);
constexpr std::size_t kLogLimit = 256 << 10;
// sockaddr_un's sun_path holds 108 bytes, the final NUL included.
constexpr std::size_t kMaxSocketPath = 107;

// A port nobody holds right now on 127.0.0.1 for UDP and for TCP: the system
// picks one for a UDP socket, and a TCP socket must bind it too while the UDP
// one still holds it; both are closed again at once. Another program may take
// the port before knotd binds it; knotd then exits and start() tries another.
Result<std::uint16_t, std::string> free_udp_and_tcp_port() {
  const auto loopback = asio::ip::address_v4::loopback();
  asio::io_context io;
  boost::system::error_code ec;
  for (int attempt = 0; attempt < kProbePortAttempts; ++attempt) {
    udp::socket datagrams(io);
    datagrams.open(udp::v4(), ec);
    if (!ec) datagrams.bind(udp::endpoint(loopback, 0), ec);
    if (ec) return fail("no free UDP port on 127.0.0.1: " + ec.message());
    const std::uint16_t port = datagrams.local_endpoint(ec).port();
    if (ec) return fail("no free UDP port on 127.0.0.1: " + ec.message());
    tcp::socket stream(io);
    stream.open(tcp::v4(), ec);
    if (!ec) stream.bind(tcp::endpoint(loopback, port), ec);
    if (!ec) return port;
  }
  return fail(std::string("no port on 127.0.0.1 free for both UDP and TCP"));
}

// Unique within this process (a test may run two servers) and among the
// processes alive; short, for the control socket's sake (the test's name,
// as per_test_path() adds it, could make it too long).
std::filesystem::path scratch_path() {
  static std::atomic<int> serial = 0;
  return std::filesystem::temp_directory_path() /
         ("knotd-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
}

DnsServer::Secret random_secret() {
  std::random_device random;
  DnsServer::Secret secret;
  for (auto& byte : secret) byte = static_cast<std::uint8_t>(random());
  return secret;
}

std::string base64(const DnsServer::Secret& bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (n > 1) group |= std::uint32_t{bytes[i + 1]} << 8;
    if (n > 2) group |= bytes[i + 2];
    for (std::size_t d = 0; d < 4; ++d) {
      text += d <= n ? kDigits[(group >> (18 - 6 * d)) & 0x3F] : '=';
    }
  }
  return text;
}

// A host name (letters, digits, hyphens; labels of 1 to 63; 253 in all),
// which also stands in knotd's configuration as it is, unquoted.
bool plain_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (const char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed || ++label > 63) return false;
  }
  return label > 0;
}

// A path that can stand between double quotes in knotd's configuration.
bool quotable(std::string_view path) {
  return std::none_of(path.begin(), path.end(), [](char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  });
}

std::string display(std::string_view bytes) {
  std::string shown;
  // Line by line, so that it still reads as lines.
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t end = std::min(bytes.find('\n', start), bytes.size());
    utf8::append_escaped(shown, bytes.substr(start, end - start), utf8::Quotes::Keep);
    shown += '\n';
    start = end + 1;
  }
  return shown;
}

}  // namespace

std::optional<std::filesystem::path> find_knotd() {
  return find_program("knotd", {"/usr/sbin", "/usr/local/sbin"});
}

DnsServer::DnsServer(DnsServerOptions options)
    : options_(std::move(options)),
      secret_(random_secret()),
      secret_base64_(base64(secret_)),
      scratch_(scratch_path()) {}

DnsServer::~DnsServer() {
  stop();
}

std::string DnsServer::key_setting() const {
  return std::string(kAlgorithm) + ":" + options_.key_name + ":" + secret_base64_;
}

std::string DnsServer::log() const {
  std::lock_guard lock(log_mutex_);
  return display(log_);
}

std::string DnsServer::log_tail(std::size_t max_bytes) const {
  std::lock_guard lock(log_mutex_);
  const std::string_view all = log_;
  const std::size_t from = all.size() > max_bytes ? all.size() - max_bytes : 0;
  return display(all.substr(from));
}

Result<void, std::string> DnsServer::write_files(std::uint16_t port) const {
  const std::string dir = utf8_path(scratch_.path());
  if (!quotable(dir))
    return fail("the scratch folder " + utf8::excerpt(dir, 200) +
                " cannot stand in knotd's configuration");
  // knotd creates none of these itself.
  std::error_code ec;
  for (const char* sub : {"run", "db"}) {
    std::filesystem::create_directories(scratch_.path() / sub, ec);
    if (ec) return fail("cannot create " + dir + "/" + sub + ": " + ec.message());
  }

  // The serial stays 1: a zone file with a higher serial than the journal's
  // base would make knotd drop the updates the journal holds.
  const std::string& zone = options_.zone;
  std::ofstream zone_file(scratch_.path() / "zone", std::ios::trunc);
  zone_file << "$ORIGIN " << zone << ".\n"
            << "$TTL 60\n"
            << "@   SOA ns." << zone << ". hostmaster." << zone << ". 1 3600 600 86400 60\n"
            << "@   NS  ns\n"
            << "ns  A   127.0.0.1\n";
  zone_file.close();
  if (!zone_file) return fail("cannot write " + dir + "/zone");

  std::ofstream config(scratch_.path() / "knot.conf", std::ios::trunc);
  config << "server:\n"
         << "    rundir: \"" << dir << "/run\"\n"
         << "    listen: 127.0.0.1@" << port
         << "\n"
         // One worker of each kind: a test sends a handful of messages.
         << "    udp-workers: 1\n"
         << "    tcp-workers: 1\n"
         << "    background-workers: 1\n"
         << "log:\n"
         << "  - target: stderr\n"
         << "    any: info\n"
         << "database:\n"
         << "    storage: \"" << dir << "/db\"\n"
         << "key:\n"
         << "  - id: " << options_.key_name << "\n"
         << "    algorithm: " << kAlgorithm << "\n"
         << "    secret: " << secret_base64_ << "\n"
         << "acl:\n"
         << "  - id: txt-below-apex\n"
         << "    key: " << options_.key_name << "\n"
         << "    action: update\n"
         << "    update-type: TXT\n"
         << "    update-owner: zone\n"
         << "    update-owner-match: sub\n"
         << "zone:\n"
         << "  - domain: " << zone << "\n"
         << "    file: \"" << dir << "/zone\"\n"
         << "    acl: txt-below-apex\n"
         << "    zonefile-sync: -1\n";
  config.close();
  if (!config) return fail("cannot write " + dir + "/knot.conf");
  return {};
}

Result<void, DnsServerUnavailable> DnsServer::start() {
  if (running()) return fail(DnsServerUnavailable{false, "the DNS server is running already"});
  const auto knotd = find_knotd();
  if (!knotd) {
    return fail(DnsServerUnavailable{true, "knotd is not installed (Debian package knot)"});
  }
  if (!plain_dns_name(options_.zone) || !plain_dns_name(options_.key_name)) {
    return fail(DnsServerUnavailable{
        false, "the zone " + utf8::excerpt(options_.zone, 64) + " or the key name " +
                   utf8::excerpt(options_.key_name, 64) + " is not a plain host name"});
  }
  const std::string socket_path = utf8_path(scratch_.path() / "run" / "knot.sock");
  if (socket_path.size() > kMaxSocketPath) {
    return fail(DnsServerUnavailable{false, "knotd's control socket path " + socket_path +
                                                " is longer than " +
                                                std::to_string(kMaxSocketPath) + " bytes"});
  }

  if (address_.port() != 0) {
    auto started = run_on(*knotd, address_.port());
    if (!started) return fail(DnsServerUnavailable{false, std::move(started.error().reason)});
    return {};
  }
  std::string why;
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    auto port = free_udp_and_tcp_port();
    if (!port) return fail(DnsServerUnavailable{false, std::move(port.error())});
    auto started = run_on(*knotd, *port);
    if (started) return {};
    why = std::move(started.error().reason);
    if (!started.error().exited) break;  // it ran and did not answer: another port won't help
  }
  return fail(DnsServerUnavailable{false, std::move(why)});
}

Result<void, DnsServer::RunFailure> DnsServer::run_on(const std::filesystem::path& knotd,
                                                      std::uint16_t port) {
  if (auto written = write_files(port); !written) {
    return fail(RunFailure{false, std::move(written.error())});
  }
  process::LaunchOptions launch;
  launch.program = knotd.string();
  launch.args = {"-c", utf8_path(scratch_.path() / "knot.conf")};
  // Everything it says, from its first line on, goes to standard error
  // (log target stderr), which the reader thread keeps.
  launch.in = launch.out = process::Stdio::Null;
  launch.err = process::Stdio::Pipe;
  launch.working_directory = scratch_.str();
  auto child = process::launch(launch);
  if (!child) return fail(RunFailure{false, std::move(child.error())});
  child_ = std::move(*child);
  log_reader_ = std::thread(&DnsServer::read_log, this, std::move(child_.err));

  const udp::endpoint address(asio::ip::address_v4::loopback(), port);
  const std::string where = "127.0.0.1:" + std::to_string(port);
  const auto deadline = Clock::now() + options_.start_timeout;
  for (;;) {
    process::ExitStatus status;
    if (child_.try_wait(status)) {
      join_log_reader();
      return fail(RunFailure{true, "knotd on " + where + " ended (" + status.text() +
                                       ") before it answered; its log ends with:\n" + log_tail()});
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    if (dns_soa_answered(address, options_.zone, std::min(left, kStartSlice))) {
      address_ = address;
      return {};
    }
  }
  stop();
  return fail(RunFailure{false, "knotd on " + where + " did not answer the SOA query for " +
                                    options_.zone + " within " +
                                    std::to_string(options_.start_timeout.count()) +
                                    " ms; its log ends with:\n" + log_tail()});
}

void DnsServer::read_log(process::UniqueFd pipe) {
  char buffer[4096];
  // Ends at the end of the pipe (knotd exited) or on a read error.
  for (;;) {
    auto got = process::read_some(pipe, buffer, sizeof buffer);
    if (!got || *got == 0) return;
    std::lock_guard lock(log_mutex_);
    log_.append(buffer, *got);
    if (log_.size() > kLogLimit) log_.erase(0, log_.size() - kLogLimit);
  }
}

void DnsServer::join_log_reader() {
  if (log_reader_.joinable()) log_reader_.join();
}

void DnsServer::stop() {
  if (running()) {
    child_.kill_group(SIGTERM);
    const auto deadline = Clock::now() + options_.stop_timeout;
    process::ExitStatus status;
    bool exited = false;
    while (!exited && Clock::now() < deadline) {
      exited = child_.try_wait(status);
      if (!exited) std::this_thread::sleep_for(kStopPoll);
    }
    if (!exited) {
      child_.kill();
      child_.wait();
    }
  }
  join_log_reader();
}

}  // namespace devlink::testing
