// The acknowledgement of a whole sending half: it completes once the peer's
// QUIC stack has every byte and the end, whichever way the end left; it fails
// when the peer stops the stream or the connection ends first; it answers
// cancellation. A peer that drops every datagram (a shaped path) is one
// that can acknowledge nothing.

#include <optional>

#include "devlink/p2p/errc.hpp"
#include "devlink/testing/co_assert.hpp"
#include "devlink/testing/linked_pair.hpp"
#include "devlink/testing/pattern.hpp"
#include "devlink/testing/run.hpp"
#include "devlink/testing/shaped_pair.hpp"
#include "devlink/testing/timers.hpp"

namespace devlink::p2p::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using namespace devlink::testing;

// Accepts the peer's stream, keeps it in `kept` (so it stays open) and reads
// `expected` bytes.
asio::awaitable<bool> accept_and_read(const Connection& conn, std::size_t expected,
                                      std::optional<BiStream>& kept) {
  auto bi = co_await conn.accept_bi();
  if (!bi) co_return false;
  kept.emplace(std::move(*bi));
  std::vector<std::uint8_t> got(expected);
  auto read = co_await kept->recv.read_exact(got);
  co_return read.has_value();
}

// Reads the clean end of `kept`, then ends its own half when `finish`.
asio::awaitable<bool> read_end(BiStream& kept, bool finish) {
  std::uint8_t extra[1];
  auto end = co_await kept.recv.read_exact(extra);
  if (end || end.error().kind != IoErrorKind::UnexpectedEof || end.error().transferred != 0)
    co_return false;
  if (finish && !co_await kept.send.finish()) co_return false;
  co_return true;
}

// Both of the above.
asio::awaitable<bool> read_all(const Connection& conn, std::size_t expected, bool finish,
                               std::optional<BiStream>& kept) {
  const bool got = co_await accept_and_read(conn, expected, kept);
  if (!got) co_return false;
  BiStream& stream = *kept;
  const bool ended = co_await read_end(stream, finish);
  co_return ended;
}

struct AckCase {
  const char* name;
  std::size_t bytes;
  bool end_alone;      // the end leaves alone, once the peer has the bytes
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
    if (c.end_alone) {
      auto w = co_await bi->send.write(data);
      CO_OK(w);
      auto got = co_await accept_and_read(p->accepted, c.bytes, peer);
      CO_REQUIRE(got);
      auto f = co_await bi->send.finish();
      CO_OK(f);
      auto ended = co_await read_end(*peer, c.peer_finishes);
      CO_REQUIRE(ended);
    } else {
      auto both =
          (bi->send.write(data, true) && read_all(p->accepted, c.bytes, c.peer_finishes, peer));
      auto [written, read] = co_await std::move(both);
      CO_OK(written);
      CO_REQUIRE(read);
    }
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

// A reader that closes the connection the moment it has the answer: its
// close must not overtake the acknowledgement of the answer, which QUIC holds
// back for a fraction of the round trip. A path with 20 ms of delay towards
// the reader makes that moment long enough to close within.
TEST(Acknowledged, CompletesWhenThePeerClosesRightAfterReading) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = co_await shaped_pair(ex);
    CO_OK(p);
    p->client_in.set_delay(20ms);
    auto answer = pattern(100, 6);
    for (int round = 0; round < 4; ++round) {  // the round trip estimate grows
      auto bi = co_await p->conn.open_bi();
      CO_OK(bi);
      auto w = co_await bi->send.write(answer, true);
      CO_OK(w);
      std::optional<BiStream> peer;
      auto got = co_await read_all(p->accepted, answer.size(), true, peer);
      CO_REQUIRE(got);
      auto echoed = co_await bi->recv.read_exact(answer);
      CO_REQUIRE(!echoed && echoed.error().kind == IoErrorKind::UnexpectedEof);
    }
    // Held-back acknowledgements and stream credit settle, so the answer is
    // the one packet the reader has yet to acknowledge.
    co_await pause(200ms);
    auto bi = co_await p->conn.open_bi();
    CO_OK(bi);
    auto asked = co_await bi->send.write(answer, true);
    CO_OK(asked);
    auto server_side = co_await p->accepted.accept_bi();
    CO_OK(server_side);
    auto answered = co_await server_side->send.write(answer, true);
    CO_OK(answered);
    auto read = co_await bi->recv.read_exact(answer);
    CO_OK(read);
    p->conn.close(0, "bye");
    auto waiting = server_side->send.acknowledged();
    auto acked = co_await within(std::move(waiting), 10s);
    CO_REQUIRE(acked.has_value());
    EXPECT_TRUE(*acked) << (*acked ? "" : acked->error().text);
  });
}

TEST(AcknowledgedFails, WhenThePeerStopsReading) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = co_await link_pair(ex);
    CO_OK(p);
    auto bi = co_await p->conn.open_bi();
    CO_OK(bi);
    // More than the peer's stream window: without its reading, the last
    // bytes cannot even leave.
    auto big = pattern(3 << 20, 4);
    auto w = co_await bi->send.write(big, true);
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

TEST(AcknowledgedFails, AtOnceWhenThePeerStopsAHalfWithNothingLeftToSend) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = co_await link_pair(ex);
    CO_OK(p);
    auto bi = co_await p->conn.open_bi();
    CO_OK(bi);
    auto w = co_await bi->send.write(pattern(100, 5));  // not finished: the half stays open
    CO_OK(w);
    auto peer = co_await p->accepted.accept_bi();
    CO_OK(peer);
    std::vector<std::uint8_t> got(100);
    auto r = co_await peer->recv.read_exact(got);
    CO_OK(r);
    // Every byte has left and no write follows: only the STOP_SENDING itself
    // can end the wait, well before the connection's idle timeout.
    auto waiting = bi->send.acknowledged();
    peer->recv = RecvStream();  // STOP_SENDING
    auto acked = co_await within(std::move(waiting), 5s);
    CO_REQUIRE(acked.has_value());
    CO_REQUIRE(!*acked);
    EXPECT_EQ(acked->error().code, make_error_code(errc::stream_stopped_by_peer))
        << acked->error().text;
  });
}

TEST(AcknowledgedFails, WhenTheConnectionEndsFirst) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = co_await shaped_pair(ex);
    CO_OK(p);
    p->server_in.drop_all(true);  // the server acknowledges nothing from here on
    auto bi = co_await p->conn.open_bi();
    CO_OK(bi);
    auto small = pattern(5000, 2);
    auto w = co_await bi->send.write(small, true);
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
    auto p = co_await shaped_pair(ex);
    CO_OK(p);
    p->server_in.drop_all(true);
    auto bi = co_await p->conn.open_bi();
    CO_OK(bi);
    auto small = pattern(5000, 3);
    auto w = co_await bi->send.write(small, true);
    CO_OK(w);
    // Nothing can be acknowledged: the timer ends the wait by cancelling it.
    auto first_wait = bi->send.acknowledged();
    auto cut = co_await within(std::move(first_wait), 200ms);
    EXPECT_FALSE(cut.has_value());
    // Once the server hears again, the retransmitted bytes are acknowledged.
    p->server_in.drop_all(false);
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
