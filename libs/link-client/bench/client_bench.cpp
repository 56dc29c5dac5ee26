// The cost LinkClient adds to one exchange: `ping` round trips through the
// client beside the same exchange done with bare endpoint-layer streams (open,
// write the request frame's bytes, finish, read the response frame's bytes),
// against one in-process host on loopback, in the same run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "devlink/client/link_client.hpp"
#include "devlink/proto/alpn.hpp"
#include "devlink/proto/frame.hpp"

namespace {

namespace asio = boost::asio;
using namespace devlink;
using Clock = std::chrono::steady_clock;

// Warm-up rounds run in full but are not recorded: the loop in bench makes 5,200 passes and keeps
// those from i = 200 on.
constexpr int kWarmup = 200;
constexpr int kRounds = 5000;

// Takes the stream by value because the coroutine is spawned detached: its own frame must keep the
// stream alive. The payload is read but not decoded, so whatever frame arrives is answered with a
// pong.
Awaitable<void> answer_pong(p2p::BiStream stream) {
  auto request = co_await proto::read_payload(stream.recv);
  if (!request) co_return;
  const proto::Response pong = proto::Pong{};
  (void)co_await proto::write_frame(stream.send, pong, true);
}

Awaitable<void> serve(p2p::Connection connection) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return;
    // Each stream gets its own coroutine, so accepting the next one does not wait for this answer.
    asio::co_spawn(executor, answer_pong(std::move(stream).value()), asio::detached);
  }
}

// The shared pointer is held by value so that the endpoint outlives the detached loop, which ends
// once accept fails.
Awaitable<void> accept_all(std::shared_ptr<p2p::Endpoint> host) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto connection = co_await host->accept();
    if (!connection) co_return;
    asio::co_spawn(executor, serve(std::move(connection).value()), asio::detached);
  }
}

// One bare exchange: the bytes of a ping frame out, the pong frame's bytes in.
Awaitable<bool> bare_exchange(const p2p::Connection& connection, const std::string& request,
                              std::vector<std::uint8_t>& response) {
  auto opened = co_await connection.open_bi();
  if (!opened) co_return false;
  p2p::BiStream stream = std::move(opened).value();
  const std::span<const std::uint8_t> out(reinterpret_cast<const std::uint8_t*>(request.data()),
                                          request.size());
  if (!co_await stream.send.write(out, true)) co_return false;
  // Success means that the whole buffer was filled; the bytes are not compared with a pong.
  co_return bool(co_await stream.recv.read_exact(std::span<std::uint8_t>(response)));
}

struct Stats {
  double p50_us, p99_us, mean_us;
};

// Sorts the caller's vector in place and needs at least one sample, since an empty one would be
// indexed out of range. With 5,000 samples p50 is element 2500 and p99 element 4950.
Stats summarize(std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  return {us[us.size() / 2], us[us.size() * 99 / 100], sum / static_cast<double>(us.size())};
}

Awaitable<void> bench() {
  auto executor = co_await asio::this_coro::executor;
  p2p::EndpointOptions options;
  // Port 0 lets the system pick a free port; the client learns it from address_record() after the
  // bind.
  options.bind_address = p2p::SocketAddress(asio::ip::make_address("127.0.0.1"), 0);
  options.accept_alpns = {std::string(devlink::proto::kLinkAlpn)};
  auto bound = co_await p2p::Endpoint::bind(executor, std::move(options));
  if (!bound) {
    std::fprintf(stderr, "bind: %s\n", bound.error().text.c_str());
    co_return;
  }
  auto host = std::make_shared<p2p::Endpoint>(std::move(bound).value());
  asio::co_spawn(executor, accept_all(host), asio::detached);

  p2p::AddressRecord address = host->address_record();
  const std::string token = "3q2-7wAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  auto connected = co_await client::LinkClient::connect(std::move(address), token);
  if (!connected) {
    std::fprintf(stderr, "connect: %s\n", connected.error().text.c_str());
    co_return;
  }
  client::LinkClient link = std::move(connected).value();

  // Encoded once, outside the timed loop, so the bare figure contains no encoding work.
  const std::string ping_frame = proto::frame_bytes(proto::encode(proto::Ping{token}));
  // Sized to one whole pong frame, four bytes ahead of the encoded payload, because bare_exchange
  // reads exactly as many bytes as the buffer holds.
  std::vector<std::uint8_t> pong_bytes(4 + proto::encode(proto::Response{proto::Pong{}}).size());
  std::vector<double> client_us, bare_us;
  // Alternate the two kinds so that both see the same machine state.
  for (int i = 0; i < kWarmup + kRounds; ++i) {
    auto t0 = Clock::now();
    auto pinged = co_await link.ping();
    // One reading ends the client's interval and starts the bare one.
    auto t1 = Clock::now();
    // Runs on the client's own connection, so both kinds share its state.
    const bool bare_ok = co_await bare_exchange(link.connection(), ping_frame, pong_bytes);
    auto t2 = Clock::now();
    if (!pinged || !bare_ok) {
      std::fprintf(stderr, "exchange failed at round %d\n", i);
      // Leaves the loop rather than the function: rounds already recorded are still reported and
      // both ends still closed.
      break;
    }
    if (i < kWarmup) continue;
    client_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    bare_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  // Empty when a warm-up round failed. Both vectors grow together, so one check covers both
  // summarize calls.
  if (!client_us.empty()) {
    const Stats c = summarize(client_us), b = summarize(bare_us);
    std::printf("%-28s %10s %10s %10s\n", "exchange (us)", "p50", "p99", "mean");
    std::printf("%-28s %10.1f %10.1f %10.1f\n", "LinkClient::ping", c.p50_us, c.p99_us, c.mean_us);
    std::printf("%-28s %10.1f %10.1f %10.1f\n", "bare endpoint-layer stream", b.p50_us, b.p99_us,
                b.mean_us);
    // A p50 of 110 against 100 prints +10.0%; a negative figure means the client was faster.
    std::printf("client overhead at p50: %+.1f%%\n", (c.p50_us / b.p50_us - 1) * 100);
  }
  co_await std::move(link).close();
  co_await host->close();
}

}  // namespace

int main() {
  asio::io_context io;
  asio::co_spawn(io, bench(), asio::detached);
  // Returns when no work is left or after two minutes; the table is printed only after the loop,
  // so a run cut off during the rounds shows none.
  io.run_for(std::chrono::minutes(2));
}
