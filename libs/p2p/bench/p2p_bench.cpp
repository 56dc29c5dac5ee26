// Benchmarks of the endpoint layer on loopback, printed as plain lines.
//   devlink_p2p_bench [exchanges=5000] [bulk_mib=1024]
//   devlink_p2p_bench compare   the shapes scripts/bench-compare sets beside
//                               ngtcp2's example programs, as "key value"
//                               lines: one exchange at a time (p50, mean),
//                               20,000 exchanges with 100 in flight, a
//                               512 MiB download into memory, bind + dial +
//                               handshake + first exchange (p50; a client
//                               that keeps its key, and one with a fresh key
//                               for each endpoint)
//   devlink_p2p_bench relay     the first two of those through a TURN server
//                               (DEVLINK_BENCH_RELAY, see bench_relay.hpp):
//                               the server keeps an allocation, the client
//                               dials its record without the direct
//                               addresses, so every packet crosses the relay
//   devlink_p2p_bench lookup    through a DNS server (DEVLINK_LOOKUP with a
//                               publisher's update= and key=, and server=):
//                               the server publishes its record; dial +
//                               first exchange from the record, the same
//                               from the identifier alone (a lookup first),
//                               and one bare TXT query (p50 each)
//   devlink_p2p_bench inflight [total=20000] [lanes=100]
//   devlink_p2p_bench setup [count=200]
//   devlink_p2p_bench download
//                               one shape alone, for a profiler
//   devlink_p2p_bench flood [initials=2000]
//                               RSS growth of an endpoint that receives that
//                               many genuine Initials from distinct ports and
//                               connection ids, and a real dial during it
// Server and client run on separate io_contexts and threads, as two
// processes would.

#include <sys/socket.h>

#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_relay.hpp"
#include "devlink/p2p/endpoint.hpp"
#include "devlink/p2p/lookup.hpp"
#include "devlink/p2p/testing/capture_initials.hpp"
#include "lookup/dns_exchange.hpp"
#include "lookup/dns_message.hpp"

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

// Reads an 8-byte big-endian size, then sends that many bytes and ends the
// stream: the download source.
asio::awaitable<void> source_stream(BiStream bi) {
  std::uint8_t request[8];
  if (!co_await bi.recv.read_exact(request)) co_return;
  std::uint64_t left = 0;
  for (auto b : request) left = left << 8 | b;
  std::vector<std::uint8_t> block(1 << 20, 0x44);
  while (left > 0) {
    std::span<const std::uint8_t> piece(block.data(), std::min<std::uint64_t>(left, block.size()));
    left -= piece.size();
    if (!co_await bi.send.write(piece, left == 0)) co_return;
  }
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

// What the bench server does with every stream.
enum class Serve { Echo, Sink, Source };

asio::awaitable<void> serve_conn(Connection c, Serve kind) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto bi = co_await c.accept_bi();
    if (!bi) co_return;
    switch (kind) {
      case Serve::Echo:
        asio::co_spawn(ex, echo_stream(std::move(*bi)), asio::detached);
        break;
      case Serve::Sink:
        asio::co_spawn(ex, sink_stream(std::move(*bi)), asio::detached);
        break;
      case Serve::Source:
        asio::co_spawn(ex, source_stream(std::move(*bi)), asio::detached);
        break;
    }
  }
}

asio::awaitable<void> accept_loop(Endpoint& ep, Serve kind) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await ep.accept();
    if (!c) co_return;
    asio::co_spawn(ex, serve_conn(std::move(*c), kind), asio::detached);
  }
}

struct Server {
  asio::io_context io;
  std::optional<Endpoint> ep;
  std::thread thread;
  AddressRecord record;
  // Why the last allocation failed, when one did (the text holds no credentials).
  std::mutex relay_mutex;
  std::string relay_failure;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // `relays` as EndpointOptions::relays: unset, the default settings'.
  explicit Server(Serve kind, std::optional<std::vector<RelayServer>> relays = std::nullopt) {
    thread = std::thread([this] { io.run(); });
    EndpointOptions o;
    o.bind_address = SocketAddress(asio::ip::address_v4::loopback(), 0);
    o.accept_alpns = {ALPN};
    o.relays = std::move(relays);
    o.on_relay_event = [this](const RelayEvent& e) {
      if (e.kind != RelayEvent::Kind::failed) return;
      std::lock_guard lock(relay_mutex);
      relay_failure = e.text;
    };
    auto r = asio::co_spawn(io, Endpoint::bind(io.get_executor(), o), asio::use_future).get();
    if (!r) {
      std::fprintf(stderr, "bind: %s\n", r.error().text.c_str());
      std::exit(1);
    }
    ep.emplace(std::move(*r));
    record = ep->address_record();
    asio::co_spawn(io, accept_loop(*ep, kind), asio::detached);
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
  // The request and the stream's end in one operation.
  if (!co_await bi->send.write(msg, true)) co_return false;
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

const std::vector<std::uint8_t> SMALL(32, 0x5a);

// Sequential exchanges on one connection, one fresh stream each; times in us.
// The client endpoint is bound with `client_options`.
std::vector<double> one_at_a_time(const AddressRecord& server, int n,
                                  const EndpointOptions& client_options = {}) {
  return run_client([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<double>> {
    std::vector<double> t;
    auto client = co_await Endpoint::bind(ex, client_options);
    if (!client) {
      std::fprintf(stderr, "bind: %s\n", client.error().text.c_str());
      co_return t;
    }
    auto conn = co_await client->dial(server, ALPN);
    if (!conn) {
      std::fprintf(stderr, "dial: %s\n", conn.error().text.c_str());
      co_return t;
    }
    for (int i = 0; i < n + 200; ++i) {
      auto t0 = Clock::now();
      if (!co_await one_exchange(*conn, SMALL)) {
        std::fprintf(stderr, "exchange failed\n");
        break;
      }
      if (i >= 200) t.push_back(us(Clock::now() - t0));
    }
    conn->close(0, "bye");
    co_await client->close();
    co_return t;
  });
}

// `total` exchanges, `lanes` in flight on one connection; exchanges per second.
double in_flight(const AddressRecord& server, int total, int lanes,
                 const EndpointOptions& client_options = {}) {
  return run_client([&](asio::any_io_executor ex) -> asio::awaitable<double> {
    auto client = co_await Endpoint::bind(ex, client_options);
    if (!client) co_return 0.0;
    auto conn = co_await client->dial(server, ALPN);
    if (!conn) {
      std::fprintf(stderr, "dial: %s\n", conn.error().text.c_str());
      co_return 0.0;
    }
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
          }(*conn, total / lanes, SMALL),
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
}

// Who the client is in the setup benchmark: one identity for every endpoint
// (a phone that keeps its key), or a fresh key for each.
enum class ClientKey { Kept, FreshEach };

// Bind + dial + handshake + first exchange, a fresh client endpoint each; us.
std::vector<double> setup_times(const AddressRecord& server, int count,
                                ClientKey identity = ClientKey::Kept) {
  const auto kept = SecretKey::generate();
  if (!kept) return {};
  return run_client([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<double>> {
    std::vector<double> t;
    for (int i = 0; i < count + 20; ++i) {
      auto t0 = Clock::now();
      EndpointOptions options;
      if (identity == ClientKey::Kept) options.secret_key = *kept;
      auto client = co_await Endpoint::bind(ex, std::move(options));
      auto conn = co_await client->dial(server, ALPN);
      if (!conn || !co_await one_exchange(*conn, SMALL)) {
        std::fprintf(stderr, "setup failed\n");
        break;
      }
      if (i >= 20) t.push_back(us(Clock::now() - t0));
    }
    co_return t;
  });
}

// One stream from the client to a sink server; Gbit/s.
double upload_gbps(const AddressRecord& server, std::uint64_t mib) {
  return run_client([&](asio::any_io_executor ex) -> asio::awaitable<double> {
    auto client = co_await Endpoint::bind(ex);
    auto conn = co_await client->dial(server, ALPN);
    if (!conn) co_return 0.0;
    auto bi = co_await conn->open_bi();
    std::vector<std::uint8_t> block(1 << 20, 0x33);
    auto t0 = Clock::now();
    for (std::uint64_t i = 0; i < mib; ++i) {
      if (!co_await bi->send.write(block)) co_return 0.0;
    }
    (void)co_await bi->send.finish();
    std::uint8_t ack[1];
    if (!co_await bi->recv.read_exact(ack)) co_return 0.0;
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    conn->close(0, "bye");
    co_await client->close();
    co_return mib * 8.0 * 1048576 / secs / 1e9;
  });
}

// One stream from a source server into the client's memory, request to last
// byte; Gbit/s.
double download_gbps(const AddressRecord& server, std::uint64_t bytes) {
  return run_client([&](asio::any_io_executor ex) -> asio::awaitable<double> {
    auto client = co_await Endpoint::bind(ex);
    auto conn = co_await client->dial(server, ALPN);
    if (!conn) co_return 0.0;
    auto t0 = Clock::now();
    auto bi = co_await conn->open_bi();
    std::uint8_t request[8];
    for (int i = 0; i < 8; ++i) request[i] = static_cast<std::uint8_t>(bytes >> (56 - 8 * i));
    if (!co_await bi->send.write(request, true)) co_return 0.0;
    std::vector<std::uint8_t> buf(1 << 20);
    std::uint64_t got = 0;
    for (;;) {
      auto r = co_await bi->recv.read_exact(buf);
      if (!r) {
        if (r.error().kind != IoErrorKind::UnexpectedEof) co_return 0.0;
        got += r.error().transferred;
        break;
      }
      got += buf.size();
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    conn->close(0, "bye");
    co_await client->close();
    if (got != bytes) co_return 0.0;
    co_return bytes * 8.0 / secs / 1e9;
  });
}

int compare() {
  Server echo(Serve::Echo);
  auto seq = one_at_a_time(echo.record, 5000);
  double mean = 0;
  for (double v : seq) mean += v;
  std::printf("one_at_a_time_p50_us %.2f\n", percentiles(seq).p50);
  std::printf("one_at_a_time_mean_us %.2f\n", mean / static_cast<double>(seq.size()));
  std::printf("in_flight_per_s %.0f\n", in_flight(echo.record, 20000, 100));
  std::printf("setup_p50_us %.0f\n", percentiles(setup_times(echo.record, 200)).p50);
  std::printf("setup_fresh_key_p50_us %.0f\n",
              percentiles(setup_times(echo.record, 200, ClientKey::FreshEach)).p50);
  Server source(Serve::Source);
  std::printf("download_gbps %.3f\n", download_gbps(source.record, 512ull << 20));
  return 0;
}

// One exchange at a time and 100 in flight through a TURN server: the host
// holds an allocation there, the client dials it with its own.
int relay() {
  auto relay = bench::bench_relay_from_environment("devlink_p2p_bench relay");
  if (!relay) return 2;
  Server echo(Serve::Echo, std::vector<RelayServer>{relay->host});
  if (echo.record.relays.empty()) {
    std::lock_guard lock(echo.relay_mutex);
    std::fprintf(stderr, "the server made no allocation: %s\n", echo.relay_failure.c_str());
    return 1;
  }
  // Only the relayed address leads to the server.
  AddressRecord through = echo.record;
  through.addrs.clear();
  EndpointOptions client;
  client.relays = std::vector<RelayServer>{relay->phone};
  auto seq = one_at_a_time(through, 5000, client);
  if (seq.empty()) return 1;
  double mean = 0;
  for (double v : seq) mean += v;
  std::printf("relay_one_at_a_time_p50_us %.2f\n", percentiles(seq).p50);
  std::printf("relay_one_at_a_time_mean_us %.2f\n", mean / static_cast<double>(seq.size()));
  const double rate = in_flight(through, 20000, 100, client);
  if (rate <= 0) return 1;
  std::printf("relay_in_flight_per_s %.0f\n", rate);
  return 0;
}

// Dial + first exchange by the record the server printed, by its identifier
// alone (a lookup first), and one TXT query of the record's name; us, p50.
int lookup_lines() {
  auto settings = lookup_from_environment();
  if (!settings || !*settings || !(*settings)->update_server || (*settings)->servers.empty()) {
    std::fprintf(stderr, "devlink_p2p_bench lookup: set %s with zone=, update=, key= and server=\n",
                 std::string(kLookupEnv).c_str());
    return 2;
  }
  const LookupSettings dns = **settings;
  Server echo(Serve::Echo);
  const int count = 200, warmup = 20;
  struct Times {
    std::vector<double> by_record, by_id, query;
  };
  auto times = run_client([&](asio::any_io_executor ex) -> asio::awaitable<Times> {
    Times t;
    // Published once bound; a few tries while the update lands.
    bool published = false;
    for (int i = 0; i < 50 && !published; ++i) {
      auto found = co_await lookup_address_record(ex, dns, echo.record.id);
      published = found && found->record == echo.record;
      if (!published) {
        asio::steady_timer pause(ex, std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::use_awaitable);
      }
    }
    if (!published) {
      std::fprintf(stderr, "the server's record was not published\n");
      co_return t;
    }
    auto client = co_await Endpoint::bind(ex);
    if (!client) co_return t;
    const AddressRecord by_id{echo.record.id, {}, {}};
    const std::string name = lookup_name(echo.record.id, dns.zone);
    for (int i = 0; i < count + warmup; ++i) {
      const std::array<const AddressRecord*, 2> targets{&echo.record, &by_id};
      for (const AddressRecord* target : targets) {
        auto t0 = Clock::now();
        auto conn = co_await client->dial(*target, ALPN);
        if (!conn || !co_await one_exchange(*conn, SMALL)) {
          std::fprintf(stderr, "dial failed: %s\n", conn ? "exchange" : conn.error().text.c_str());
          co_return Times{};
        }
        const double took = us(Clock::now() - t0);
        conn->close(0, "bye");
        if (i >= warmup) (target == &by_id ? t.by_id : t.by_record).push_back(took);
      }
      auto query = detail::dns::build_txt_query(detail::dns::random_id(), name, 1232);
      auto t0 = Clock::now();
      auto answer = co_await detail::dns::exchange(ex, dns.servers[0], std::move(*query.bytes),
                                                   std::chrono::milliseconds(3000));
      if (!answer) co_return Times{};
      if (i >= warmup) t.query.push_back(us(Clock::now() - t0));
    }
    co_await client->close();
    co_return t;
  });
  if (times.by_id.empty()) return 1;
  std::printf("lookup_dial_by_record_p50_us %.0f\n", percentiles(times.by_record).p50);
  std::printf("lookup_dial_by_id_p50_us %.0f\n", percentiles(times.by_id).p50);
  std::printf("lookup_query_p50_us %.0f\n", percentiles(times.query).p50);
  return 0;
}

// Sends each datagram from a fresh socket (a fresh source port).
void send_flood(const std::vector<std::vector<std::uint8_t>>& datagrams, const SocketAddress& to) {
  asio::io_context io;
  for (const auto& d : datagrams) {
    asio::ip::udp::socket s(io, {asio::ip::address_v4::loopback(), 0});
    boost::system::error_code ec;
    s.send_to(asio::buffer(d), to, 0, ec);
  }
}

int flood(std::size_t count) {
  Server server(Serve::Echo);
  auto initials = run_client(
      [&](asio::any_io_executor ex) { return testing::capture_initials(ex, count, ALPN); });
  if (initials.size() != count) {
    std::fprintf(stderr, "captured only %zu Initials\n", initials.size());
    return 1;
  }
  // The capture's own dials are gone; what grows from here is the server's.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long before = rss_kib();
  const SocketAddress to = server.record.addrs[0];
  std::thread attacker([&] { send_flood(initials, to); });
  // A real dial while the flood arrives.
  auto dial = run_client([&](asio::any_io_executor ex) -> asio::awaitable<double> {
    auto t0 = Clock::now();
    auto client = co_await Endpoint::bind(ex);
    auto conn = co_await client->dial(server.record, ALPN);
    if (!conn || !co_await one_exchange(*conn, SMALL)) co_return -1.0;
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    conn->close(0, "bye");
    co_await client->close();
    co_return ms;
  });
  attacker.join();
  long peak = rss_kib();
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    peak = std::max(peak, rss_kib());
  }
  std::printf("flood of %zu Initials: rss +%.1f MB (%ld KiB before, %ld KiB peak)\n", count,
              (peak - before) / 1024.0, before, peak);
  if (dial < 0) {
    std::printf("real dial during the flood: FAILED\n");
    return 1;
  }
  std::printf("real dial + first exchange during the flood: %.2f ms\n", dial);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "compare") return compare();
  if (mode == "relay") return relay();
  if (mode == "lookup") return lookup_lines();
  if (mode == "inflight") {
    Server echo(Serve::Echo);
    const int total = argc > 2 ? std::atoi(argv[2]) : 20000;
    const int lanes = argc > 3 ? std::atoi(argv[3]) : 100;
    std::printf("in_flight_per_s %.0f\n", in_flight(echo.record, total, lanes));
    return 0;
  }
  if (mode == "setup") {
    Server echo(Serve::Echo);
    const int count = argc > 2 ? std::atoi(argv[2]) : 200;
    std::printf("setup_p50_us %.0f\n", percentiles(setup_times(echo.record, count)).p50);
    std::printf("setup_fresh_key_p50_us %.0f\n",
                percentiles(setup_times(echo.record, count, ClientKey::FreshEach)).p50);
    return 0;
  }
  if (mode == "download") {
    // One 512 MiB download alone, to profile it.
    Server source(Serve::Source);
    std::printf("download_gbps %.3f\n", download_gbps(source.record, 512ull << 20));
    return 0;
  }
  if (mode == "flood") return flood(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2000);
  int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  std::uint64_t bulk_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;

  auto udp = udp_ping_pong(n);
  std::printf("udp ping-pong 32 B: p50 %.1f us  p99 %.1f us\n", udp.p50, udp.p99);

  {
    Server server(Serve::Echo);
    auto s = percentiles(one_at_a_time(server.record, n));
    std::printf(
        "small exchange, new stream each: p50 %.1f us  p99 %.1f us  (p50 %.2fx udp, p99 %.2fx own "
        "p50)\n",
        s.p50, s.p99, s.p50 / udp.p50, s.p99 / s.p50);
    std::printf("100 exchanges in flight: %.0f exchanges/s\n",
                in_flight(server.record, std::max(20000, n * 4), 100));
    auto st = percentiles(setup_times(server.record, 200));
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
    Server server(Serve::Sink);
    std::printf("one-stream bulk %llu MiB: %.2f Gbit/s\n",
                static_cast<unsigned long long>(bulk_mib), upload_gbps(server.record, bulk_mib));
  }
  return 0;
}
