// The acknowledgement of a whole sending half: it completes once the peer's
// QUIC stack has every byte and the end, whichever way the end left; it fails
// when the peer stops the stream or the connection ends first; it answers
// cancellation. A peer that drops every datagram (the testing seam) is one
// that can acknowledge nothing.

#include <optional>

#include "devlink/p2p/testing.hpp"
#include "devlink/testing/co_assert.hpp"
#include "devlink/testing/linked_pair.hpp"
#include "devlink/testing/pattern.hpp"
#include "devlink/testing/run.hpp"
#include "devlink/testing/timers.hpp"

namespace devlink::p2p::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using namespace devlink::testing;

// Writes `bytes` and ends the half; with `flush_first` the bytes leave before
// the end, which then travels in a frame of its own.
asio::awaitable<IoResult> write_and_finish(SendStream& send, std::vector<std::uint8_t> bytes,
                                           bool flush_first) {
  auto w = co_await send.write_all(bytes);
  if (!w) co_return w;
  if (flush_first) {
    auto f = co_await send.flush();
    if (!f) co_return f;
  }
  co_return co_await send.finish();
}

// Accepts the peer's stream, keeps it in `kept` (so it stays open), reads
// `expected` bytes and the clean end, then ends its own half when `finish`.
asio::awaitable<bool> read_all(const Connection& conn, std::size_t expected, bool finish,
                               std::optional<BiStream>& kept) {
  auto bi = co_await conn.accept_bi();
  if (!bi) co_return false;
  kept.emplace(std::move(*bi));
  std::vector<std::uint8_t> got(expected);
  if (!co_await kept->recv.read_exact(got)) co_return false;
  std::uint8_t extra[1];
  auto end = co_await kept->recv.read_exact(extra);
  if (end || end.error().kind != IoErrorKind::UnexpectedEof || end.error().transferred != 0)
    co_return false;
  if (finish && !co_await kept->send.finish()) co_return false;
  co_return true;
}

struct AckCase {
  const char* name;
  std::size_t bytes;
  bool flush_first;    // the end leaves alone, after the bytes
  bool peer_finishes;  // the stream then closes on both sides
};

class Acknowledged : public ::testing::TestWithParam<AckCase> {};

TEST_P(Acknowledged, CompletesOnceThePeerHasEverything) {
  const AckCase c = GetParam();
  run([c](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = co_await link_pair(ex);
    CO_OK(p);
    auto bi = co_await p->conn.open_bi();
    CO_OK(bi);
    std::optional<BiStream> peer;
    auto data = pattern(c.bytes, 9);
    auto both = (write_and_finish(bi->send, std::move(data), c.flush_first) &&
                 read_all(p->accepted, c.bytes, c.peer_finishes, peer));
    auto [written, read] = co_await std::move(both);
    CO_OK(written);
    CO_REQUIRE(read);
    auto waiting = bi->send.acknowledged();
    auto acked = co_await within(std::move(waiting), 10s);
    CO_REQUIRE(acked.has_value());
    EXPECT_TRUE(*acked) << (*acked ? "" : acked->error().text);
    // Asked again once settled, the answer stays.
    auto again = co_await bi->send.acknowledged();
    EXPECT_TRUE(again);
  });
}

INSTANTIATE_TEST_SUITE_P(Ends, Acknowledged,
                         ::testing::Values(AckCase{"EndWithTheLastBytes", 1000, false, false},
                                           AckCase{"EndAloneAfterTheBytes", 100'000, true, false},
                                           AckCase{"NothingButTheEnd", 0, false, false},
                                           AckCase{"MoreThanTheStreamWindow", 3 << 20, true, false},
                                           AckCase{"PeerEndsItsHalfToo", 3 << 20, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AcknowledgedFails, WhenThePeerStopsReading) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = co_await link_pair(ex);
    CO_OK(p);
    auto bi = co_await p->conn.open_bi();
    CO_OK(bi);
    // More than the peer's stream window: without its reading, the last
    // bytes cannot even leave.
    auto big = pattern(3 << 20, 4);
    auto w = co_await write_and_finish(bi->send, big, false);
    CO_OK(w);
    auto peer = co_await p->accepted.accept_bi();
    CO_OK(peer);
    auto f = co_await peer->send.finish();
    CO_OK(f);
    peer->recv = RecvStream();  // STOP_SENDING
    auto waiting = bi->send.acknowledged();
    auto acked = co_await within(std::move(waiting), 10s);
    CO_REQUIRE(acked.has_value());
    CO_REQUIRE(!*acked);
    // Learned from the next write of the held-back bytes, or from the close.
    EXPECT_EQ(acked->error().text.rfind("stream stopped by peer", 0), 0u) << acked->error().text;
  });
}

TEST(AcknowledgedFails, WhenTheConnectionEndsFirst) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = co_await link_pair(ex);
    CO_OK(p);
    testing::drop_incoming(p->server, true);  // the server acknowledges nothing from here on
    auto bi = co_await p->conn.open_bi();
    CO_OK(bi);
    auto small = pattern(5000, 2);
    auto w = co_await write_and_finish(bi->send, small, true);
    CO_OK(w);
    p->accepted.close(7, "gone");
    auto waiting = bi->send.acknowledged();
    auto acked = co_await within(std::move(waiting), 10s);
    CO_REQUIRE(acked.has_value());
    CO_REQUIRE(!*acked);
    EXPECT_EQ(acked->error().text, "connection closed by peer: code 7 \"gone\"");
  });
}

TEST(AcknowledgedFails, WhenCancelledAndCanBeAwaitedAgain) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = co_await link_pair(ex);
    CO_OK(p);
    testing::drop_incoming(p->server, true);
    auto bi = co_await p->conn.open_bi();
    CO_OK(bi);
    auto small = pattern(5000, 3);
    auto w = co_await write_and_finish(bi->send, small, false);
    CO_OK(w);
    // Nothing can be acknowledged: the timer ends the wait by cancelling it.
    auto first_wait = bi->send.acknowledged();
    auto cut = co_await within(std::move(first_wait), 200ms);
    EXPECT_FALSE(cut.has_value());
    // Once the server hears again, the retransmitted bytes are acknowledged.
    testing::drop_incoming(p->server, false);
    std::optional<BiStream> peer;
    auto reading = read_all(p->accepted, 5000, false, peer);
    auto read = co_await within(std::move(reading), 10s);
    CO_REQUIRE(read.has_value() && *read);
    auto waiting = bi->send.acknowledged();
    auto acked = co_await within(std::move(waiting), 10s);
    CO_REQUIRE(acked.has_value());
    EXPECT_TRUE(*acked) << (*acked ? "" : acked->error().text);
  });
}

}  // namespace
}  // namespace devlink::p2p::test
