// The connection's clocks against real time: a silent peer is noticed by the
// idle timeout the options give, keep-alive or not; an idle link whose
// keep-alive pings are lost recovers them before that timeout; and a dial
// over a slow path does not flood it with copies of its first flight.

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "devlink/p2p/errc.hpp"
#include "devlink/p2p/testing/inbound_path.hpp"
#include "devlink/testing/co_assert.hpp"
#include "devlink/testing/echo.hpp"
#include "devlink/testing/linked_pair.hpp"
#include "devlink/testing/pattern.hpp"
#include "devlink/testing/run.hpp"
#include "devlink/testing/shaped_pair.hpp"
#include "devlink/testing/timers.hpp"

namespace devlink::p2p::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace devlink::testing;
using Clock = std::chrono::steady_clock;

// The idle timeout of these links. Both ends ping after half of it.
constexpr std::chrono::milliseconds kIdle = 2s;

// A linked pair whose two ends have the idle timeout kIdle.
asio::awaitable<P2pResult<ShapedPair>> short_idle_pair(asio::any_io_executor ex) {
  auto acceptor = acceptor_options();
  acceptor.idle_timeout = kIdle;
  EndpointOptions dialler;
  dialler.idle_timeout = kIdle;
  co_return co_await shaped_pair(ex, acceptor, dialler);
}

// ---------------------------------------------------------------- silent peer

// Which end stops hearing the other. Both keep sending (their keep-alive
// pings go out every half idle timeout), so only the one that hears nothing
// can tell the peer is gone.
struct SilenceCase {
  const char* name;
  bool dialler_deaf;
};

void PrintTo(const SilenceCase& c, std::ostream* out) {
  *out << c.name;
}

class SilentPeer : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(SilentPeer, IsNoticedAfterTheIdleTimeout) {
  const SilenceCase c = GetParam();
  run([c](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = co_await short_idle_pair(ex);
    CO_OK(p);
    const testing::InboundPath& deaf = c.dialler_deaf ? p->client_in : p->server_in;
    const Connection& conn = c.dialler_deaf ? p->conn : p->accepted;
    const Connection& peer = c.dialler_deaf ? p->accepted : p->conn;
    // The peer's last words: a few bytes on a stream, which the deaf end
    // only acknowledges. So its next packet sent after its last one read is
    // a keep-alive ping (QUIC stacks restart their idle timer on that one).
    auto bi = co_await peer.open_bi();
    CO_OK(bi);
    const auto hello = pattern(16, 1);
    auto sent = co_await bi->send.write(hello);
    CO_OK(sent);
    auto incoming = co_await conn.accept_bi();
    CO_OK(incoming);
    co_await pause(100ms);  // the acknowledgement leaves; nothing else is due
    const auto silent_since = Clock::now();
    deaf.drop_all(true);
    auto waiting = co_await conn.accept_bi();
    const auto noticed_after = Clock::now() - silent_since;
    CO_REQUIRE(!waiting);
    EXPECT_TRUE(waiting.error().is(errc::connection_lost)) << waiting.error();
    EXPECT_EQ(waiting.error().text, "connection lost: idle timeout");
    // Counted from the peer's last packet, not from the last keep-alive sent
    // (which would add half the timeout). The margins are wide enough for a
    // loaded machine and narrow enough to tell either fault.
    EXPECT_GE(noticed_after, kIdle - 300ms);
    EXPECT_LE(noticed_after, kIdle + 600ms);
    auto closed = co_await conn.closed();
    CO_OK(closed);
    EXPECT_EQ(closed->origin, CloseInfo::Origin::Lost);
    EXPECT_EQ(closed->reason, "idle timeout");
  });
}

INSTANTIATE_TEST_SUITE_P(Table, SilentPeer,
                         ::testing::Values(SilenceCase{"DiallerHearsNothing", true},
                                           SilenceCase{"AcceptorHearsNothing", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- keep-alive under loss

// Lost pings and their acknowledgements must be recovered by the probe
// timeout, long before the idle timeout: an idle link on a lossy network (a
// phone following a digest) depends on it.

// Which end stops hearing the other for a while around the pings.
struct OutageCase {
  const char* name;
  bool dialler_deaf;
  bool acceptor_deaf;
};

void PrintTo(const OutageCase& c, std::ostream* out) {
  *out << c.name;
}

class KeepAliveOutage : public ::testing::TestWithParam<OutageCase> {};

// Drops every datagram arriving in [from, to).
testing::ReceiveFilter drop_between(Clock::time_point from, Clock::time_point to) {
  return [from, to](std::span<const std::uint8_t>) {
    const auto now = Clock::now();
    return now < from || now >= to;
  };
}

// A short-idle pair whose acceptor echoes its streams.
asio::awaitable<P2pResult<ShapedPair>> idle_echo_pair(asio::any_io_executor ex) {
  auto p = co_await short_idle_pair(ex);
  if (p) asio::co_spawn(ex, echo_streams(p->accepted), asio::detached);
  co_return p;
}

TEST_P(KeepAliveOutage, LeavesTheConnectionAlive) {
  const OutageCase c = GetParam();
  run([c](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = co_await idle_echo_pair(ex);
    CO_OK(p);
    auto first = co_await round_trip(p->conn, "before");
    CO_OK(first);
    // Both ends ping half an idle timeout after this exchange. The outage
    // takes the pings, their acknowledgements and the first probes.
    const auto quiet = Clock::now();
    const auto from = quiet + kIdle / 2 - 200ms;
    const auto to = quiet + kIdle / 2 + 200ms;
    if (c.dialler_deaf) p->client_in.set_filter(drop_between(from, to));
    if (c.acceptor_deaf) p->server_in.set_filter(drop_between(from, to));
    // Past the idle timeout counted from the last packet before the outage.
    co_await pause(kIdle + 600ms);
    auto after = co_await round_trip(p->conn, "after");
    CO_OK(after);
    EXPECT_EQ(*after, "after");
  });
}

INSTANTIATE_TEST_SUITE_P(Table, KeepAliveOutage,
                         ::testing::Values(OutageCase{"BothDirections", true, true},
                                           OutageCase{"AcceptorsDatagramsOnly", true, false},
                                           OutageCase{"DiallersDatagramsOnly", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KeepAliveUnderRandomLoss, TwentyIdleConnectionsAllAnswerAfterFourIdleTimeouts) {
  run(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        std::vector<ShapedPair> pairs;
        for (std::uint64_t i = 0; i < 20; ++i) {
          auto p = co_await idle_echo_pair(ex);
          CO_OK(p);
          // Each direction of each link loses its own tenth.
          p->server_in.set_filter(testing::drop_randomly(10, 2 * i + 1));
          p->client_in.set_filter(testing::drop_randomly(10, 2 * i + 2));
          pairs.push_back(std::move(*p));
        }
        co_await pause(4 * kIdle);
        int alive = 0;
        for (auto& p : pairs) {
          // Lost datagrams of the exchange itself are resent like any others.
          auto back = co_await round_trip(p.conn, "still here");
          EXPECT_TRUE(back) << (back ? "" : back.error());
          if (back) ++alive;
        }
        EXPECT_EQ(alive, 20);
      },
      RunOptions{.limit = 40s});
}

// ---------------------------------------------------------------- slow path

// Counts the copies of the dialler's first flight that arrive: datagrams
// opening with a long-header QUIC version 1 Initial packet addressed to the
// connection id the dialler picked. Its later Initials (acknowledgements) go
// to the id the acceptor chose, so they do not count.
struct FirstFlight {
  std::string dcid;
  int copies = 0;
};

testing::ReceiveFilter count_first_flight(std::shared_ptr<FirstFlight> seen) {
  return [seen](std::span<const std::uint8_t> d) {
    const bool initial = d.size() >= 6 && (d[0] & 0x80) != 0 && (d[0] & 0x30) == 0 && d[1] == 0 &&
                         d[2] == 0 && d[3] == 0 && d[4] == 1;
    if (!initial || d.size() < 6u + d[5]) return true;
    std::string dcid(reinterpret_cast<const char*>(&d[6]), d[5]);
    if (seen->dcid.empty()) seen->dcid = dcid;
    if (dcid == seen->dcid) ++seen->copies;
    return true;
  };
}

TEST(SlowPath, DialSendsItsFirstFlightAtMostTwice) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server_options = acceptor_options();
    const testing::InboundPath server_in(server_options);
    EndpointOptions client_options;
    const testing::InboundPath client_in(client_options);
    auto server = co_await Endpoint::bind(ex, server_options);
    CO_OK(server);
    auto client = co_await Endpoint::bind(ex, client_options);
    CO_OK(client);
    auto seen = std::make_shared<FirstFlight>();
    server_in.set_filter(count_first_flight(seen));
    // 50 ms each way: a 100 ms round trip.
    server_in.set_delay(50ms);
    client_in.set_delay(50ms);
    const auto start = Clock::now();
    auto conn = co_await client->dial(server->address_record(), kTestAlpn);
    CO_OK(conn);
    // The handshake needs a round trip at least: the delay took effect.
    EXPECT_GE(Clock::now() - start, 100ms);
    EXPECT_GE(seen->copies, 1);
    EXPECT_LE(seen->copies, 2) << "the first flight was resent before the answer could arrive";
    auto accepted = co_await server->accept();
    CO_OK(accepted);
  });
}

}  // namespace
}  // namespace devlink::p2p::test
