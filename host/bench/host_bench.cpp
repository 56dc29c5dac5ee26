// Throughput and latency of the real host over the real link, beside the
// endpoint layer's own small-exchange rate measured in the same run.
//
//   kiv_host_bench [seconds per measurement, default 3]
//
// Yardstick: an in-process server on its own thread that answers every stream
// with a pong frame using nothing but the endpoint layer and the frame codec,
// i.e. the transport cost of one request/response exchange. Host: the real
// kiv-mobile-host process (pair-code, then run with the stub), so its numbers
// add decoding, the token check and dispatch. Both are driven by the link
// client (LinkClient::call) with the same concurrency: 64 requests in flight
// on one connection, and 16 in flight on each of 20 connections.
//
//   kiv_host_bench hostile [seconds to hold the attack, default 5]
//
// A hostile peer against a fresh host: 8 connections x 128 streams, each
// announcing a 1 MiB frame and then stalling, while a paired phone keeps
// pinging (one ping in flight). Reports the host's RSS growth (peak during the
// attack less the figure before it) and the phone's ping latency before and
// during the attack.

#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "devlink/client/link_client.hpp"
#include "devlink/proto/alpn.hpp"
#include "devlink/proto/frame.hpp"
#include "devlink/proto/json.hpp"
#include "harness/host_process.hpp"

namespace {

namespace asio = boost::asio;
namespace p2p = devlink::p2p;
namespace proto = devlink::proto;
using Clock = std::chrono::steady_clock;
using devlink::Awaitable;
using devlink::client::LinkClient;
using namespace std::chrono_literals;

// A scratch directory for the host's state and the stub, removed afterwards.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir()
      : path(std::filesystem::temp_directory_path() /
             ("kiv-host-bench-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// --- the yardstick server ---------------------------------------------------

Awaitable<void> yard_stream(p2p::BiStream stream) {
  auto request = co_await proto::read_payload(stream.recv);
  if (!request) co_return;
  const std::string pong = R"({"result":"pong"})";
  (void)co_await proto::write_payload(stream.send, pong, true);
}

Awaitable<void> yard_connection(p2p::Connection conn) {
  for (;;) {
    auto stream = co_await conn.accept_bi();
    if (!stream) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, yard_stream(std::move(stream).value()),
                   asio::detached);
  }
}

Awaitable<void> yard_accept(p2p::Endpoint* endpoint) {
  for (;;) {
    auto conn = co_await endpoint->accept();
    if (!conn) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, yard_connection(std::move(conn).value()),
                   asio::detached);
  }
}

Awaitable<void> yard_serve(asio::any_io_executor ex, std::promise<p2p::AddressRecord>* ready,
                           std::atomic<bool>* stop) {
  p2p::EndpointOptions options;
  options.bind_address = p2p::SocketAddress(asio::ip::address_v4::loopback(), 0);
  options.accept_alpns = {std::string(proto::kLinkAlpn)};
  auto endpoint = co_await p2p::Endpoint::bind(ex, options);
  if (!endpoint) {
    std::fprintf(stderr, "yardstick bind: %s\n", endpoint.error().text.c_str());
    std::exit(1);
  }
  ready->set_value(endpoint->address_record());
  asio::co_spawn(ex, yard_accept(&*endpoint), asio::detached);
  while (!*stop) {
    asio::steady_timer t(ex, 50ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_await endpoint->close();
}

// --- the load -----------------------------------------------------------------

struct Tally {
  std::vector<double> micros;
  int failures = 0;
  std::string first_failure;
};

// `client` outlives the worker.
Awaitable<void> worker(const LinkClient* client, proto::Request request, Clock::time_point until,
                       Tally* tally) {
  while (Clock::now() < until) {
    const auto t0 = Clock::now();
    auto r = co_await client->call(request);
    const auto t1 = Clock::now();
    if (!r) {
      if (tally->failures++ == 0) tally->first_failure = r.error().text;
      continue;
    }
    tally->micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
}

Awaitable<void> load(asio::any_io_executor ex, p2p::AddressRecord target, proto::Request request,
                     int connections, int in_flight, std::chrono::milliseconds duration,
                     Tally* tally, double* seconds) {
  // The requests carry their own token: the clients' is never sent.
  std::vector<LinkClient> clients;
  for (int c = 0; c < connections; ++c) {
    auto client = co_await LinkClient::connect(target, "");
    if (!client) {
      std::fprintf(stderr, "connect: %s\n", client.error().text.c_str());
      std::exit(1);
    }
    clients.push_back(std::move(client).value());
  }
  // A short warm-up, then the measured stretch.
  {
    Tally warm;
    int left = connections * in_flight;
    const auto until = Clock::now() + 300ms;
    for (const LinkClient& client : clients) {
      for (int i = 0; i < in_flight; ++i) {
        asio::co_spawn(ex, worker(&client, request, until, &warm),
                       [&left](std::exception_ptr) { --left; });
      }
    }
    while (left > 0) {
      asio::steady_timer t(ex, 5ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  int left = connections * in_flight;
  const auto start = Clock::now();
  const auto until = start + duration;
  for (const LinkClient& client : clients) {
    for (int i = 0; i < in_flight; ++i) {
      asio::co_spawn(ex, worker(&client, request, until, tally),
                     [&left](std::exception_ptr) { --left; });
    }
  }
  while (left > 0) {
    asio::steady_timer t(ex, 5ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  *seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (LinkClient& client : clients) co_await std::move(client).close();
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

double measure(const char* what, const p2p::AddressRecord& target, const proto::Request& request,
               int connections, int in_flight, std::chrono::milliseconds duration) {
  asio::io_context io(1);
  Tally tally;
  double seconds = 0;
  asio::co_spawn(
      io,
      load(io.get_executor(), target, request, connections, in_flight, duration, &tally, &seconds),
      asio::detached);
  io.run();
  const double rate = static_cast<double>(tally.micros.size()) / seconds;
  std::printf(
      "%-34s %3d conn x %2d  %9.0f req/s  p50 %7.0f us  p99 %7.0f us  (%zu ok, %d failed)\n", what,
      connections, in_flight, rate, percentile(tally.micros, 0.50), percentile(tally.micros, 0.99),
      tally.micros.size(), tally.failures);
  if (tally.failures > 0) std::printf("    first failure: %s\n", tally.first_failure.c_str());
  std::fflush(stdout);
  return rate;
}

// --- a hostile peer -----------------------------------------------------------

// The resident set of a process, in KiB (0 when it cannot be read).
std::size_t rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// Opens a stream, writes a prefix announcing the largest frame and stalls:
// the stream is kept open, its payload never comes.
Awaitable<void> open_stalled(p2p::Connection conn, std::vector<p2p::BiStream>* keep, int* opened) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return;
  const auto prefix = proto::length_prefix(static_cast<std::uint32_t>(proto::kMaxFrameLen));
  const std::span<const std::uint8_t> view(prefix);
  auto written = co_await bi->send.write(view);
  if (!written) co_return;
  keep->push_back(std::move(bi).value());
  ++*opened;
}

// Pings one at a time until `until`, or until *stop when that is given.
// `phone` outlives the pinger.
Awaitable<void> pinger(const LinkClient* phone, Clock::time_point until, const bool* stop,
                       Tally* tally) {
  while (Clock::now() < until && !(stop != nullptr && *stop)) {
    const auto t0 = Clock::now();
    auto r = co_await phone->ping();
    const auto t1 = Clock::now();
    if (!r) {
      if (tally->failures++ == 0) tally->first_failure = r.error().text;
      continue;
    }
    tally->micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
}

void print_pings(const char* what, const Tally& t) {
  std::printf(
      "  phone pings %-22s %6zu ok  p50 %7.0f us  p99 %7.0f us  max %7.0f us  (%d failed)\n", what,
      t.micros.size(), percentile(t.micros, 0.50), percentile(t.micros, 0.99),
      t.micros.empty() ? 0.0 : *std::max_element(t.micros.begin(), t.micros.end()), t.failures);
  if (t.failures > 0) std::printf("    first failure: %s\n", t.first_failure.c_str());
}

Awaitable<void> hostile(asio::any_io_executor ex, p2p::AddressRecord target, std::string token,
                        pid_t host_pid, std::chrono::milliseconds hold) {
  constexpr int kConnections = 8;
  constexpr int kStreams = 128;
  auto phone = co_await LinkClient::connect(target, token);
  if (!phone) {
    std::fprintf(stderr, "connect: %s\n", phone.error().text.c_str());
    std::exit(1);
  }
  Tally calm;
  co_await pinger(&*phone, Clock::now() + 1s, nullptr, &calm);
  const std::size_t before = rss_kib(host_pid);

  // The attackers never get as far as a token.
  std::vector<LinkClient> attackers;
  for (int c = 0; c < kConnections; ++c) {
    auto attacker = co_await LinkClient::connect(target, "");
    if (!attacker) {
      std::fprintf(stderr, "attacker connect: %s\n", attacker.error().text.c_str());
      break;
    }
    attackers.push_back(std::move(attacker).value());
  }
  Tally busy;
  bool stop = false;
  bool pinger_done = false;
  asio::co_spawn(ex, pinger(&*phone, Clock::time_point::max(), &stop, &busy),
                 [&pinger_done](std::exception_ptr) { pinger_done = true; });
  std::vector<p2p::BiStream> stalled;
  int opened = 0;
  for (const LinkClient& attacker : attackers) {
    for (int s = 0; s < kStreams; ++s)
      asio::co_spawn(ex, open_stalled(attacker.connection(), &stalled, &opened), asio::detached);
  }
  std::size_t peak = before;
  for (const auto until = Clock::now() + hold; Clock::now() < until;) {
    asio::steady_timer t(ex, 100ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    peak = std::max(peak, rss_kib(host_pid));
  }
  stop = true;
  for (int i = 0; i < 1000 && !pinger_done; ++i) {
    asio::steady_timer t(ex, 10ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  std::printf(
      "hostile peer: %d connections x %d streams, each a 1 MiB prefix then a stall, held %lld ms\n",
      kConnections, kStreams, static_cast<long long>(hold.count()));
  std::printf("  stalled streams open      %d of %d\n", opened, kConnections * kStreams);
  std::printf("  host RSS before %.1f MB, peak %.1f MB, growth %.1f MB\n",
              static_cast<double>(before) / 1024, static_cast<double>(peak) / 1024,
              static_cast<double>(peak - before) / 1024);
  print_pings("before the attack", calm);
  print_pings("during the attack", busy);
  std::fflush(stdout);
  stalled.clear();
  for (LinkClient& attacker : attackers) co_await std::move(attacker).close();
  co_await std::move(*phone).close();
}

}  // namespace

int main(int argc, char** argv) {
  const bool hostile_only = argc > 1 && std::string(argv[1]) == "hostile";
  if (hostile_only) {
    --argc;
    ++argv;
  }
  const auto duration =
      std::chrono::milliseconds(static_cast<int>(1000 * (argc > 1 ? std::atof(argv[1]) : 3.0)));

  ScratchDir scratch;

  auto pc = kiv_host_test::run_pair_code(scratch.path / "state");
  auto qr = proto::decode_qr_payload(pc.out);
  if (!pc.status.success() || !qr) {
    std::fprintf(stderr, "pair-code failed: %s\n", pc.err.c_str());
    return 1;
  }
  kiv_host_test::HostProcess host(scratch.path / "state", scratch.path);
  auto host_addr = host.wait_beacon();
  if (!host_addr) {
    std::fprintf(stderr, "no beacon:\n%s", host.all_output().c_str());
    return 1;
  }

  if (hostile_only) {
    asio::io_context io(1);
    const auto hold =
        std::chrono::milliseconds(static_cast<int>(1000 * (argc > 1 ? std::atof(argv[1]) : 5.0)));
    asio::co_spawn(io, hostile(io.get_executor(), *host_addr, qr->token, host.pid(), hold),
                   asio::detached);
    io.run();
    return 0;
  }

  std::promise<p2p::AddressRecord> ready;
  std::atomic<bool> stop{false};
  asio::io_context yard_io(1);
  asio::co_spawn(yard_io, yard_serve(yard_io.get_executor(), &ready, &stop), asio::detached);
  std::thread yard([&] { yard_io.run(); });
  const p2p::AddressRecord yard_addr = ready.get_future().get();

  const proto::Request ping = proto::Ping{qr->token};
  const proto::Request send =
      proto::Send{qr->token, "star-1", "bench", R"({"msg-id":"b-1"})", "bench message"};
  std::printf("ping exchanges, %lld ms each:\n", static_cast<long long>(duration.count()));
  const double yard1 = measure("endpoint layer (yardstick)", yard_addr, ping, 1, 64, duration);
  const double host1 = measure("kiv-mobile-host ping", *host_addr, ping, 1, 64, duration);
  const double yard20 = measure("endpoint layer (yardstick)", yard_addr, ping, 20, 16, duration);
  const double host20 = measure("kiv-mobile-host ping", *host_addr, ping, 20, 16, duration);
  std::printf("host / yardstick: %.2f (1 x 64), %.2f (20 x 16)\n", host1 / yard1, host20 / yard20);
  std::printf("send (SQLite + a controlled-program process each):\n");
  measure("kiv-mobile-host send", *host_addr, send, 1, 16, duration);

  stop = true;
  yard.join();
  return 0;
}
