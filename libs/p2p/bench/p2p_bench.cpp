// Benchmarks of the endpoint layer on loopback, printed as plain lines.
//   devlink_p2p_bench [exchanges=5000] [bulk_mib=1024]
// Server and client run on separate io_contexts and threads, as two
// processes would.

#include <sys/socket.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "devlink/p2p/endpoint.hpp"

namespace asio = boost::asio;
using namespace devlink;
using namespace devlink::p2p;
using Clock = std::chrono::steady_clock;

namespace {

const std::string ALPN = "devlink-bench/0";

double us(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

struct Stats {
  double p50, p99;
};
Stats percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// ---- plain UDP ping-pong, the yardstick for one round trip on this machine
Stats udp_ping_pong(int n) {
  asio::io_context io;
  asio::ip::udp::socket a(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::udp::socket b(io, {asio::ip::address_v4::loopback(), 0});
  a.connect(b.local_endpoint());
  b.connect(a.local_endpoint());
  std::thread echo([&] {
    char buf[64];
    for (int i = 0; i < n + 100; ++i) {
      auto k = b.receive(asio::buffer(buf));
      b.send(asio::buffer(buf, k));
    }
  });
  std::vector<double> t;
  char msg[32] = {}, back[64];
  for (int i = 0; i < n + 100; ++i) {
    auto t0 = Clock::now();
    a.send(asio::buffer(msg));
    a.receive(asio::buffer(back));
    if (i >= 100) t.push_back(us(Clock::now() - t0));
  }
  echo.join();
  return percentiles(t);
}

// ---- the server: echoes every stream (reads to its end, writes it back)
asio::awaitable<void> echo_stream(BiStream bi) {
  std::vector<std::uint8_t> all;
  std::uint8_t chunk[32];
  for (;;) {
    auto r = co_await bi.recv.read_exact(chunk);
    if (!r) {
      if (r.error().kind == IoErrorKind::UnexpectedEof) {
        all.insert(all.end(), chunk, chunk + r.error().transferred);
      }
      break;
    }
    all.insert(all.end(), chunk, chunk + sizeof chunk);
  }
  (void)co_await bi.send.write(all, true);
}

// Discards everything then answers one byte: the bulk receiver.
asio::awaitable<void> sink_stream(BiStream bi) {
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    auto r = co_await bi.recv.read_exact(buf);
    if (!r) break;
  }
  std::uint8_t done[1] = {1};
  (void)co_await bi.send.write(done);
  (void)co_await bi.send.finish();
}

asio::awaitable<void> serve_conn(Connection c) {
  auto ex = co_await asio::this_coro::executor;
  bool first = true;
  for (;;) {
    auto bi = co_await c.accept_bi();
    if (!bi) co_return;
    (void)first;
    asio::co_spawn(ex, echo_stream(std::move(*bi)), asio::detached);
  }
}

asio::awaitable<void> serve_sink(Connection c) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto bi = co_await c.accept_bi();
    if (!bi) co_return;
    asio::co_spawn(ex, sink_stream(std::move(*bi)), asio::detached);
  }
}

asio::awaitable<void> accept_loop(Endpoint& ep, bool sink) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await ep.accept();
    if (!c) co_return;
    asio::co_spawn(ex, sink ? serve_sink(std::move(*c)) : serve_conn(std::move(*c)),
                   asio::detached);
  }
}

struct Server {
  asio::io_context io;
  std::optional<Endpoint> ep;
  std::thread thread;
  AddressRecord record;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  explicit Server(bool sink) {
    thread = std::thread([this] { io.run(); });
    EndpointOptions o;
    o.bind_address = SocketAddress(asio::ip::address_v4::loopback(), 0);
    o.accept_alpns = {ALPN};
    auto r = asio::co_spawn(io, Endpoint::bind(io.get_executor(), o), asio::use_future).get();
    if (!r) {
      std::fprintf(stderr, "bind: %s\n", r.error().text.c_str());
      std::exit(1);
    }
    ep.emplace(std::move(*r));
    record = ep->address_record();
    asio::co_spawn(io, accept_loop(*ep, sink), asio::detached);
  }
  ~Server() {
    asio::post(io, [this] { ep.reset(); });
    work.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    io.stop();
    thread.join();
  }
};

asio::awaitable<bool> one_exchange(const Connection& conn, std::span<const std::uint8_t> msg) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return false;
  if (!co_await bi->send.write(msg)) co_return false;
  if (!co_await bi->send.finish()) co_return false;
  std::vector<std::uint8_t> back(msg.size());
  co_return static_cast<bool>(co_await bi->recv.read_exact(back));
}

template <class F>
auto run_client(F body) {
  asio::io_context io;
  auto f = asio::co_spawn(io, body(io.get_executor()), asio::use_future);
  io.run();
  return f.get();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  std::uint64_t bulk_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  std::vector<std::uint8_t> small(32, 0x5a);

  auto udp = udp_ping_pong(n);
  std::printf("udp ping-pong 32 B: p50 %.1f us  p99 %.1f us\n", udp.p50, udp.p99);

  {
    Server server(false);
    // Sequential exchanges, one fresh stream each.
    auto lat = run_client([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<double>> {
      std::vector<double> t;
      auto client = co_await Endpoint::bind(ex);
      auto conn = co_await client->dial(server.record, ALPN);
      if (!conn) {
        std::fprintf(stderr, "dial: %s\n", conn.error().text.c_str());
        co_return t;
      }
      for (int i = 0; i < n + 200; ++i) {
        auto t0 = Clock::now();
        if (!co_await one_exchange(*conn, small)) {
          std::fprintf(stderr, "exchange failed\n");
          break;
        }
        if (i >= 200) t.push_back(us(Clock::now() - t0));
      }
      conn->close(0, "bye");
      co_await client->close();
      co_return t;
    });
    auto s = percentiles(lat);
    std::printf(
        "small exchange, new stream each: p50 %.1f us  p99 %.1f us  (p50 %.2fx udp, p99 %.2fx own "
        "p50)\n",
        s.p50, s.p99, s.p50 / udp.p50, s.p99 / s.p50);

    // 100 exchanges in flight.
    auto rate = run_client([&](asio::any_io_executor ex) -> asio::awaitable<double> {
      auto client = co_await Endpoint::bind(ex);
      auto conn = co_await client->dial(server.record, ALPN);
      if (!conn) co_return 0.0;
      const int total = std::max(20000, n * 4), lanes = 100;
      std::atomic<int> left{lanes};
      asio::steady_timer done(ex, Clock::time_point::max());
      auto t0 = Clock::now();
      for (int l = 0; l < lanes; ++l) {
        asio::co_spawn(
            ex,
            [](Connection c, int count, std::vector<std::uint8_t> msg) -> asio::awaitable<void> {
              for (int i = 0; i < count; ++i) {
                if (!co_await one_exchange(c, msg)) co_return;
              }
            }(*conn, total / lanes, small),
            [&](std::exception_ptr) {
              if (--left == 0) done.cancel();
            });
      }
      co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      conn->close(0, "bye");
      co_await client->close();
      co_return total / secs;
    });
    std::printf("100 exchanges in flight: %.0f exchanges/s\n", rate);

    // Bind + dial + handshake + first exchange, fresh client endpoint each.
    auto setup = run_client([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<double>> {
      std::vector<double> t;
      for (int i = 0; i < 220; ++i) {
        auto t0 = Clock::now();
        auto client = co_await Endpoint::bind(ex);
        auto conn = co_await client->dial(server.record, ALPN);
        if (!conn || !co_await one_exchange(*conn, small)) {
          std::fprintf(stderr, "setup failed\n");
          break;
        }
        if (i >= 20) t.push_back(us(Clock::now() - t0));
      }
      co_return t;
    });
    auto st = percentiles(setup);
    std::printf("bind+dial+handshake+first exchange: p50 %.0f us  p99 %.0f us\n", st.p50, st.p99);

    // Memory with 100 idle connections (both ends in this process).
    long before = rss_kib();
    run_client([&](asio::any_io_executor ex) -> asio::awaitable<int> {
      auto client = co_await Endpoint::bind(ex);
      std::vector<Connection> conns;
      for (int i = 0; i < 100; ++i) {
        auto c = co_await client->dial(server.record, ALPN);
        if (c) conns.push_back(*c);
      }
      asio::steady_timer settle(ex, std::chrono::milliseconds(200));
      co_await settle.async_wait(asio::use_awaitable);
      long after = rss_kib();
      std::printf(
          "100 idle connections: rss %ld KiB total, +%ld KiB (%.1f KiB per connection, both "
          "ends)\n",
          after, after - before, (after - before) / 100.0);
      co_return 0;
    });
  }

  {
    Server server(true);
    auto gbps = run_client([&](asio::any_io_executor ex) -> asio::awaitable<double> {
      auto client = co_await Endpoint::bind(ex);
      auto conn = co_await client->dial(server.record, ALPN);
      if (!conn) co_return 0.0;
      auto bi = co_await conn->open_bi();
      std::vector<std::uint8_t> block(1 << 20, 0x33);
      auto t0 = Clock::now();
      for (std::uint64_t i = 0; i < bulk_mib; ++i) {
        if (!co_await bi->send.write(block)) co_return 0.0;
      }
      (void)co_await bi->send.finish();
      std::uint8_t ack[1];
      if (!co_await bi->recv.read_exact(ack)) co_return 0.0;
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      conn->close(0, "bye");
      co_await client->close();
      co_return bulk_mib * 8.0 * 1048576 / secs / 1e9;
    });
    std::printf("one-stream bulk %llu MiB: %.2f Gbit/s\n",
                static_cast<unsigned long long>(bulk_mib), gbps);
  }
  return 0;
}
