// What an endpoint does for strangers: a flood of Initials gets Retries
// rather than state while a real dial still connects, and a restarted
// endpoint resets the connections its previous run had.

#include <algorithm>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "devlink/p2p/testing/capture_initials.hpp"
#include "devlink/p2p/testing/inbound_path.hpp"
#include "devlink/testing/co_assert.hpp"
#include "devlink/testing/echo.hpp"
#include "devlink/testing/linked_pair.hpp"
#include "devlink/testing/pattern.hpp"
#include "devlink/testing/run.hpp"
#include "devlink/testing/timers.hpp"
#include "stateless_reset.hpp"

namespace devlink::p2p::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using namespace devlink::testing;

using Datagrams = std::vector<std::vector<std::uint8_t>>;

// One exchange of 100 bytes with an echoing peer, on a fresh stream.
asio::awaitable<Result<bool, std::string>> exchange(const Connection& conn) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return fail("open_bi: " + bi.error().text);
  const auto msg = pattern(100, 3);
  if (auto w = co_await bi->send.write(msg); !w) co_return fail("write: " + w.error().text);
  if (auto f = co_await bi->send.finish(); !f) co_return fail("finish: " + f.error().text);
  std::vector<std::uint8_t> back(msg.size());
  if (auto r = co_await bi->recv.read_exact(back); !r) co_return fail("read: " + r.error().text);
  if (back != msg) co_return fail(std::string("echo differs"));
  co_return true;
}

// Sends each datagram from a fresh socket (a fresh source port), yielding to
// other work every few datagrams.
asio::awaitable<void> flood(asio::any_io_executor ex, Datagrams datagrams, SocketAddress to) {
  std::size_t sent = 0;
  for (const auto& d : datagrams) {
    asio::ip::udp::socket s(ex, {asio::ip::address_v4::loopback(), 0});
    boost::system::error_code ec;
    s.send_to(asio::buffer(d), to, 0, ec);
    if (++sent % 8 == 0) co_await asio::post(ex, asio::use_awaitable);
  }
}

TEST(Flood, RealDialConnectsWhileForgedInitialsArrive) {
  run(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto server = co_await Endpoint::bind(ex, acceptor_options());
        CO_OK(server);
        asio::co_spawn(ex, echo_connections(*server), asio::detached);
        auto initials = co_await testing::capture_initials(ex, 200, kTestAlpn);
        CO_REQUIRE(initials.size() == 200);
        const SocketAddress to = server->address_record().addrs[0];
        // Enough to pass the point where new Initials get a Retry, so the
        // real dial below goes through address validation, then the rest
        // while it dials.
        Datagrams first(initials.begin(), initials.begin() + 40);
        Datagrams rest(initials.begin() + 40, initials.end());
        co_await flood(ex, std::move(first), to);
        asio::co_spawn(ex, flood(ex, std::move(rest), to), asio::detached);
        auto client = co_await Endpoint::bind(ex);
        CO_OK(client);
        auto conn = co_await client->dial(server->address_record(), kTestAlpn);
        CO_OK(conn);
        auto echoed = co_await exchange(*conn);
        CO_OK(echoed);
        co_await client->close();
        co_await server->close();
      },
      RunOptions{.limit = 60s});
}

// Binds a host-like endpoint with `key` at `at`; a port just released may
// take a few turns to come free (the old endpoint closes on its executor).
asio::awaitable<P2pResult<Endpoint>> bind_host(asio::any_io_executor ex, const SecretKey& key,
                                               SocketAddress at) {
  auto opts = acceptor_options();
  opts.secret_key = key;
  opts.bind_address = at;
  for (int tries = 0;; ++tries) {
    auto bound = co_await Endpoint::bind(ex, opts);
    if (bound || tries == 100) co_return bound;
    co_await pause(10ms);
  }
}

// Drops every datagram up to and including the first that equals `marker`,
// then lets everything through: a loss that ends exactly where the test says.
testing::ReceiveFilter drop_until(std::vector<std::uint8_t> marker) {
  return [marker = std::move(marker), passed = false](std::span<const std::uint8_t> d) mutable {
    if (passed) return true;
    passed = std::equal(d.begin(), d.end(), marker.begin(), marker.end());
    return false;
  };
}

// Sends `datagram` to `to` from a socket bound at `from`, which may take a few
// turns to come free after its last user closed.
asio::awaitable<bool> send_from(asio::any_io_executor ex, SocketAddress from,
                                std::span<const std::uint8_t> datagram, SocketAddress to) {
  for (int tries = 0; tries < 100; ++tries) {
    asio::ip::udp::socket s(ex, from.protocol());
    boost::system::error_code ec;
    s.bind(from, ec);
    if (!ec) {
      s.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
      co_return !ec;
    }
    co_await pause(10ms);
  }
  co_return false;
}

TEST(StatelessReset, RestartedEndpointEndsItsOldPeersConnectionAtOnce) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto key = SecretKey::generate();
    CO_OK(key);
    auto first = co_await bind_host(ex, *key, SocketAddress(asio::ip::address_v4::loopback(), 0));
    CO_OK(first);
    const AddressRecord record = first->address_record();
    EndpointOptions client_options;
    const testing::InboundPath client_in(client_options);
    auto client = co_await Endpoint::bind(ex, client_options);
    CO_OK(client);
    auto conn = co_await client->dial(record, kTestAlpn);
    CO_OK(conn);
    auto accepted = co_await first->accept();
    CO_OK(accepted);
    const SocketAddress client_at = accepted->remote_address();
    asio::co_spawn(ex, echo_streams(std::move(*accepted)), asio::detached);
    auto before = co_await exchange(*conn);
    CO_OK(before);
    // Lets the client's last acknowledgements leave while the old run still
    // listens (one sent to a closed port would end the link by ICMP instead).
    co_await pause(200ms);
    // The old run dies without a word reaching the peer: all it sends on its
    // way out is lost, up to a marker sent after it has closed. The marker
    // leaves from the old run's own address (the client's socket is connected
    // to it and hears no other), and one socket's datagrams arrive in order,
    // so nothing of the old run comes after it.
    const std::vector<std::uint8_t> marker = pattern(33, 7);
    client_in.set_filter(drop_until(marker));
    co_await first->close();
    first = Endpoint();
    CO_REQUIRE(co_await send_from(ex, record.addrs[0], marker, client_at));
    auto second = co_await bind_host(ex, *key, record.addrs[0]);
    CO_OK(second);
    asio::co_spawn(ex, echo_connections(*second), asio::detached);
    // The next operation reaches the new run, which knows no such
    // connection and answers with a reset, long before any idle timeout.
    auto after = co_await within(exchange(*conn), 5s);
    CO_REQUIRE(after);
    EXPECT_FALSE(*after);
    auto closed = co_await within(conn->closed(), 5s);
    CO_REQUIRE(closed && *closed);
    EXPECT_EQ((*closed)->reason, "stateless reset");
    EXPECT_TRUE((*closed)->stateless_reset);
    co_await client->close();
    co_await second->close();
  });
}

// What a stranger's packet for no known connection gets back from a serving
// endpoint: a short-header one a stateless reset, a Version Negotiation
// packet (long header, version 0) nothing, as a server never answers one.
struct StrangerCase {
  const char* name;
  std::vector<std::uint8_t> packet;
  bool answered;
  friend void PrintTo(const StrangerCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<std::uint8_t> short_header_packet() {
  std::vector<std::uint8_t> p = pattern(100, 5);
  p[0] = 0x40 | (p[0] & 0x3f);
  return p;
}

std::vector<std::uint8_t> version_negotiation_packet() {
  std::vector<std::uint8_t> p = {0x80, 0, 0, 0, 0, 8};  // long header, version 0, DCID length
  for (std::uint8_t i = 0; i < 8; ++i) p.push_back(i);  // DCID
  p.push_back(8);                                       // SCID length
  for (std::uint8_t i = 0; i < 8; ++i) p.push_back(0x10 + i);
  for (std::uint8_t b : {0xff, 0x00, 0x00, 0x1d}) p.push_back(b);  // a supported version
  return p;
}

class StrangerPacket : public ::testing::TestWithParam<StrangerCase> {};

TEST_P(StrangerPacket, IsAnsweredOnlyWhenItCanBeAConnections) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server = co_await Endpoint::bind(ex, acceptor_options());
    CO_OK(server);
    const SocketAddress to = server->address_record().addrs[0];
    asio::ip::udp::socket stranger(ex, {asio::ip::address_v4::loopback(), 0});
    boost::system::error_code ec;
    stranger.send_to(asio::buffer(GetParam().packet), to, 0, ec);
    CO_REQUIRE(!ec);
    std::array<std::uint8_t, 1500> back{};
    SocketAddress from;
    asio::steady_timer quiet(ex, 500ms);
    auto got = co_await (stranger.async_receive_from(asio::buffer(back), from,
                                                     asio::as_tuple(asio::use_awaitable)) ||
                         quiet.async_wait(asio::as_tuple(asio::use_awaitable)));
    EXPECT_EQ(got.index() == 0, GetParam().answered);
    co_await server->close();
  });
}

INSTANTIATE_TEST_SUITE_P(
    Table, StrangerPacket,
    ::testing::Values(StrangerCase{"short_header", short_header_packet(), true},
                      StrangerCase{"version_negotiation", version_negotiation_packet(), false}),
    [](const auto& info) { return std::string(info.param.name); });

// The reset answering a short-header packet: one byte shorter than it up to
// a small maximum, and none for a packet too small for that.
struct ResetSizeCase {
  std::size_t trigger;
  std::size_t reset;  // 0: no reset
};

class ResetSize : public ::testing::TestWithParam<ResetSizeCase> {};

TEST_P(ResetSize, NeverAsLargeAsTheTrigger) {
  const auto c = GetParam();
  detail::StatelessReset reset(detail::DerivedSecret{});
  ngtcp2_cid cid{};
  cid.datalen = 18;
  std::uint8_t out[64];
  std::size_t n = reset.answer(c.trigger, cid, out, std::chrono::steady_clock::now());
  EXPECT_EQ(n, c.reset);
  if (n > 0) {
    std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
    ASSERT_EQ(detail::reset_token(detail::DerivedSecret{}.data(), cid, token), 0);
    EXPECT_EQ(0, std::memcmp(out + n - sizeof token, token, sizeof token)) << "token at the end";
    EXPECT_EQ(out[0] & 0xc0, 0x40) << "short header form";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ResetSize,
                         ::testing::Values(ResetSizeCase{0, 0}, ResetSizeCase{20, 0},
                                           ResetSizeCase{21, 0}, ResetSizeCase{22, 21},
                                           ResetSizeCase{43, 42}, ResetSizeCase{44, 43},
                                           ResetSizeCase{1200, 43}));

TEST(ResetRate, ABurstThenOnePerRefill) {
  detail::StatelessReset reset(detail::DerivedSecret{});
  ngtcp2_cid cid{};
  cid.datalen = 18;
  std::uint8_t out[64];
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  int sent = 0;
  for (int i = 0; i < 100; ++i) sent += reset.answer(100, cid, out, t0) > 0;
  EXPECT_EQ(sent, 16);
  EXPECT_EQ(reset.answer(100, cid, out, t0 + 5ms), 0u);
  EXPECT_GT(reset.answer(100, cid, out, t0 + 10ms), 0u);
  EXPECT_EQ(reset.answer(100, cid, out, t0 + 10ms), 0u);
  sent = 0;
  for (int i = 0; i < 100; ++i) sent += reset.answer(100, cid, out, t0 + 10s) > 0;
  EXPECT_EQ(sent, 16) << "the budget refills to the burst, no further";
}

}  // namespace
}  // namespace devlink::p2p::test
