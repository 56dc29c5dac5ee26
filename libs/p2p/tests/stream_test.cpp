// Bidirectional streams: large messages, many streams, the three ways a
// stream ends, cancellation and drop.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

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

// Serves every stream of `conn`: reads a 4-byte big-endian length and that
// many bytes, answers with the same frame, then finishes. Each stream on its
// own coroutine, so streams are served concurrently.
asio::awaitable<void> serve_stream(BiStream bi) {
  std::uint8_t prefix[4];
  if (!co_await bi.recv.read_exact(prefix)) co_return;
  std::size_t n = std::size_t(prefix[0]) << 24 | std::size_t(prefix[1]) << 16 |
                  std::size_t(prefix[2]) << 8 | prefix[3];
  std::vector<std::uint8_t> body(n);
  if (!co_await bi.recv.read_exact(body)) co_return;
  if (!co_await bi.send.write(prefix)) co_return;
  if (!co_await bi.send.write(body)) co_return;
  (void)co_await bi.send.finish();
}

asio::awaitable<void> frame_server(Connection conn) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    asio::co_spawn(ex, serve_stream(std::move(*bi)), asio::detached);
  }
}

// Sends one frame on a fresh stream and checks the echo.
asio::awaitable<Result<bool, std::string>> frame_round_trip(Connection conn,
                                                            std::vector<std::uint8_t> body) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return fail("open_bi: " + bi.error().text);
  std::uint8_t prefix[4] = {std::uint8_t(body.size() >> 24), std::uint8_t(body.size() >> 16),
                            std::uint8_t(body.size() >> 8), std::uint8_t(body.size())};
  if (auto w = co_await bi->send.write(prefix); !w) co_return fail("write: " + w.error().text);
  if (auto w = co_await bi->send.write(body); !w) co_return fail("write: " + w.error().text);
  if (auto f = co_await bi->send.finish(); !f) co_return fail("finish: " + f.error().text);
  std::uint8_t back_prefix[4];
  if (auto r = co_await bi->recv.read_exact(back_prefix); !r)
    co_return fail("read: " + r.error().text);
  std::vector<std::uint8_t> back(body.size());
  if (auto r = co_await bi->recv.read_exact(back); !r) co_return fail("read: " + r.error().text);
  if (back != body) co_return fail(std::string("echo differs"));
  std::uint8_t more[1];
  auto end = co_await bi->recv.read_exact(more);
  if (end || end.error().kind != IoErrorKind::UnexpectedEof || end.error().transferred != 0) {
    co_return fail(std::string("no clean end after the answer"));
  }
  co_return true;
}

// A linked pair with one stream on which the asker has written `byte` and
// which the peer has accepted (the byte unread); both halves of both sides.
struct AskedStream {
  LinkedPair pair;
  BiStream asker, peer;
};

asio::awaitable<Result<AskedStream, std::string>> asked_stream(asio::any_io_executor ex,
                                                               std::uint8_t byte) {
  auto p = co_await link_pair(ex);
  if (!p) co_return fail("link_pair: " + p.error().text);
  auto bi = co_await p->conn.open_bi();
  if (!bi) co_return fail("open_bi: " + bi.error().text);
  const std::uint8_t ask[] = {byte};
  if (auto w = co_await bi->send.write(ask); !w) co_return fail("write: " + w.error().text);
  auto peer = co_await p->accepted.accept_bi();
  if (!peer) co_return fail("accept_bi: " + peer.error().text);
  co_return AskedStream{std::move(*p), std::move(*bi), std::move(*peer)};
}

// The bound of the tests of volume below: natively they take about half a
// second, under wine 8-14 s on an idle machine and three times that on a
// busy one (each datagram costs wine's server a round of its own).
constexpr RunOptions kVolume{.limit = std::chrono::seconds(90)};

// One frame of `size` pattern bytes there and back on a fresh pair.
void one_frame_echo(std::size_t size, std::uint8_t seed, const RunOptions& options = {}) {
  run(
      [size, seed](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto p = co_await link_pair(ex);
        CO_OK(p);
        asio::co_spawn(ex, frame_server(p->accepted), asio::detached);
        auto r = co_await frame_round_trip(p->conn, pattern(size, seed));
        CO_OK(r);
      },
      options);
}

TEST(Streams, OneMebibytePlusPrefixEachWay) {
  one_frame_echo(1 << 20, 7);
}

// 24 MiB > the 16 MiB connection window: only flows if credit is returned
// as the reader consumes.
TEST(Streams, MoreThanTheConnectionWindowOnOneStream) {
  one_frame_echo(24 << 20, 3, kVolume);
}

TEST(Streams, ThousandSequentialStreamsOnOneConnection) {
  run(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto p = co_await link_pair(ex);
        CO_OK(p);
        asio::co_spawn(ex, frame_server(p->accepted), asio::detached);
        for (int i = 0; i < 1000; ++i) {
          auto r = co_await frame_round_trip(p->conn, pattern(100 + i % 50, std::uint8_t(i)));
          if (!r) {
            ADD_FAILURE() << "stream " << i << ": " << r.error();
            co_return;
          }
        }
      },
      kVolume);
}

// Runs `count` round trips at once; with more than the peer's stream limit
// (128) open_bi has to wait for streams to close.
void concurrent_streams(int count) {
  run([count](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = co_await link_pair(ex);
    CO_OK(p);
    asio::co_spawn(ex, frame_server(p->accepted), asio::detached);
    int done = 0, failed = 0;
    asio::steady_timer all_done(ex, std::chrono::steady_clock::time_point::max());
    for (int i = 0; i < count; ++i) {
      asio::co_spawn(ex, frame_round_trip(p->conn, pattern(1000 + i, std::uint8_t(i))),
                     [&](std::exception_ptr, Result<bool, std::string> r) {
                       if (!r) {
                         ++failed;
                         ADD_FAILURE() << r.error();
                       }
                       if (++done == count) all_done.cancel();
                     });
    }
    co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(failed, 0);
  });
}

TEST(Streams, HundredConcurrentStreams) {
  concurrent_streams(100);
}
TEST(Streams, OpenWaitsWhileThePeersStreamLimitIsReached) {
  concurrent_streams(300);
}

// How the far side ends its sending half, and what a read of 5 bytes sees
// after it wrote `sent` bytes.
enum class End { Finish, Drop };
struct EndCase {
  const char* name;
  std::size_t sent;
  End end;
  IoErrorKind kind;
  std::size_t transferred;
  std::string text;
};

class StreamEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(StreamEnd, IsToldApart) {
  const EndCase c = GetParam();
  run([c](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = co_await link_pair(ex);
    CO_OK(p);
    auto bi = co_await p->conn.open_bi();
    CO_OK(bi);
    if (c.sent > 0) {
      auto w = co_await bi->send.write(pattern(c.sent, 1));
      CO_OK(w);
    }
    if (c.end == End::Finish) {
      auto f = co_await bi->send.finish();
      CO_OK(f);
    }
    // The stream shows at the acceptor once its first bytes arrived.
    auto peer = co_await p->accepted.accept_bi();
    CO_OK(peer);
    if (c.end == End::Drop) {
      bi->send = SendStream();  // dropped unfinished, after its bytes left: reset
      // (A stream reset before its first byte never shows at the acceptor:
      // QUIC opens and ends it in one step, so there is no such case here.)
    }
    std::vector<std::uint8_t> buf(5);
    auto r = co_await peer->recv.read_exact(buf);
    CO_REQUIRE(!r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().text, c.text);
    if (c.end == End::Finish) {
      EXPECT_EQ(r.error().transferred, c.transferred);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    Table, StreamEnd,
    ::testing::Values(EndCase{"CleanEndBeforeAnyByte", 0, End::Finish, IoErrorKind::UnexpectedEof,
                              0, "unexpected end of stream"},
                      EndCase{"CutEndInsideTheRead", 3, End::Finish, IoErrorKind::UnexpectedEof, 3,
                              "unexpected end of stream"},
                      EndCase{"ResetAfterData", 3, End::Drop, IoErrorKind::Other, 0,
                              "stream reset by peer: code 0"}),
    [](const auto& info) { return std::string(info.param.name); });

// The ways a sender may hand over one message; every one must reach the peer
// whole and followed by a clean end, however the packets are grouped.
struct SendCase {
  const char* name;
  std::vector<std::size_t> writes;  // sizes of successive write calls
  bool pass_each;                   // a send pass runs after every write
  bool pass_before_finish;          // ... and before the finish
};

// Returns after one turn of the executor: the send pass the operations so far
// scheduled has run, so what they queued has left.
asio::awaitable<void> next_turn() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

class SendSequence : public ::testing::TestWithParam<SendCase> {};

TEST_P(SendSequence, ArrivesWholeAndEnded) {
  const SendCase c = GetParam();
  run([c](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = co_await link_pair(ex);
    CO_OK(p);
    std::size_t total = 0;
    for (auto n : c.writes) total += n;
    const auto body = pattern(total, 42);
    auto bi = co_await p->conn.open_bi();
    CO_OK(bi);
    std::size_t at = 0;
    for (auto n : c.writes) {
      auto w = co_await bi->send.write(std::span(body).subspan(at, n));
      CO_OK(w);
      at += n;
      if (c.pass_each) co_await next_turn();
    }
    if (c.pass_before_finish) co_await next_turn();
    auto fin = co_await bi->send.finish();
    CO_OK(fin);
    auto in = co_await p->accepted.accept_bi();
    CO_OK(in);
    std::vector<std::uint8_t> got(total);
    if (total > 0) {
      auto r = co_await in->recv.read_exact(got);
      CO_OK(r);
    }
    EXPECT_TRUE(got == body);
    std::uint8_t more[1];
    auto end = co_await in->recv.read_exact(more);
    CO_REQUIRE(!end);
    EXPECT_EQ(end.error().kind, IoErrorKind::UnexpectedEof);
    EXPECT_EQ(end.error().transferred, 0u);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Table, SendSequence,
    ::testing::Values(SendCase{"OneWriteThenFinish", {30}, false, false},
                      SendCase{"PrefixBodyPassFinish", {4, 26}, false, true},
                      SendCase{"PassAfterEveryWrite", {4, 26, 1, 700}, true, false},
                      SendCase{"ManySmallWrites", std::vector<std::size_t>(50, 3), false, false},
                      SendCase{"SeveralPacketsThenFinish", {5000, 1, 9000}, false, true},
                      SendCase{"OnlyTheEnd", {}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Echoes of sizes around packet and send-batch boundaries, with the server
// bound to a concrete address (connected-style replies) or to the wildcard
// address (every reply carries its source address): packets leave in
// batches the kernel cuts into datagrams, and every byte must come back in
// order whatever the cut.
struct EchoCase {
  const char* name;
  bool wildcard;
  std::vector<std::size_t> sizes;
};

class EchoSizes : public ::testing::TestWithParam<EchoCase> {};

TEST_P(EchoSizes, ComeBackIntact) {
  const EchoCase c = GetParam();
  run([c](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto options = acceptor_options();
    if (c.wildcard) options.bind_address = SocketAddress(asio::ip::address_v4::any(), 0);
    EndpointOptions dialler;
    auto p = co_await link_pair(ex, options, dialler);
    CO_OK(p);
    asio::co_spawn(ex, frame_server(p->accepted), asio::detached);
    std::uint8_t seed = 1;
    for (auto n : c.sizes) {
      auto r = co_await frame_round_trip(p->conn, pattern(n, seed++));
      if (!r) {
        ADD_FAILURE() << n << " bytes: " << r.error();
        co_return;
      }
    }
  });
}

const std::vector<std::size_t> kBoundarySizes = {0,     1,     1100,  1200,  1400,  1500,  2900,
                                                 46000, 46500, 47000, 65000, 65536, 70000, 300000};

INSTANTIATE_TEST_SUITE_P(Table, EchoSizes,
                         ::testing::Values(EchoCase{"ConcreteAddress", false, kBoundarySizes},
                                           EchoCase{"WildcardAddress", true, kBoundarySizes}),
                         [](const auto& info) { return std::string(info.param.name); });

// A caller that takes streams and then sits on them, suspended on something
// else (neither writing, reading nor dropping them), holds nothing up: the
// connection's other callers go on meanwhile, and after it lets go (its
// streams dropped unused) too. Nothing of the connection, a send pass or the
// stream credit, waits for a caller to act on what it was handed.
TEST(Streams, ACallerSittingOnItsStreamsDoesNotStallOthers) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = co_await link_pair(ex);
    CO_OK(p);
    asio::co_spawn(ex, frame_server(p->accepted), asio::detached);
    auto hold = std::make_shared<asio::steady_timer>(ex, std::chrono::hours(1));
    auto let_go = std::make_shared<bool>(false);
    asio::co_spawn(
        ex,
        [](Connection c, std::shared_ptr<asio::steady_timer> hold,
           std::shared_ptr<bool> done) -> asio::awaitable<void> {
          std::vector<BiStream> kept;
          for (int i = 0; i < 4; ++i) {
            auto opening = c.open_bi();
            auto bi = co_await std::move(opening);
            if (!bi) break;
            kept.push_back(std::move(*bi));
          }
          auto waiting = hold->async_wait(asio::as_tuple(asio::use_awaitable));
          co_await std::move(waiting);  // ended by the cancel below
          kept.clear();
          *done = true;
        }(p->conn, hold, let_go),
        asio::detached);
    for (int i = 0; i < 3; ++i) {
      auto r = co_await frame_round_trip(p->conn, pattern(2000 + i, std::uint8_t(i)));
      CO_OK(r);
    }
    hold->cancel();
    auto released = wait_until([let_go] { return *let_go; });
    CO_REQUIRE(co_await std::move(released));
    auto r = co_await frame_round_trip(p->conn, pattern(3000, 9));
    CO_OK(r);
  });
}

TEST(Streams, TimerCancelsAPendingReadAndTheStreamStaysUsable) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto s = co_await asked_stream(ex, 'h');
    CO_OK(s);
    BiStream& bi = s->asker;
    BiStream& peer = s->peer;

    std::uint8_t buf[2];
    asio::steady_timer timer(ex, 20ms);
    auto raced = co_await (peer.recv.read_exact(buf) || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(raced.index(), 1u);  // nothing was sent back, so the timer wins

    // Nothing was consumed: the two bytes sent now are read whole.
    std::uint8_t more[] = {'e', 'y'};
    auto w2 = co_await bi.send.write(more);
    CO_OK(w2);
    std::uint8_t first[1];
    auto r1 = co_await peer.recv.read_exact(first);
    CO_OK(r1);
    auto r2 = co_await peer.recv.read_exact(buf);
    CO_OK(r2);
    EXPECT_EQ(first[0], 'h');
    EXPECT_EQ(buf[0], 'e');
    EXPECT_EQ(buf[1], 'y');

    // A directly cancelled read reports the cancellation as its result.
    asio::cancellation_signal signal;
    std::optional<IoResult> cancelled;
    asio::steady_timer landed(ex, std::chrono::steady_clock::time_point::max());
    asio::co_spawn(ex, peer.recv.read_exact(buf),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, IoResult r) {
                     cancelled = std::move(r);
                     landed.cancel();
                   }));
    asio::steady_timer tick(ex, 5ms);
    co_await tick.async_wait(asio::use_awaitable);
    signal.emit(asio::cancellation_type::terminal);
    if (!cancelled) co_await landed.async_wait(asio::as_tuple(asio::use_awaitable));
    CO_REQUIRE(cancelled && !*cancelled);
    EXPECT_EQ(cancelled->error().text, "operation cancelled");
  });
}

TEST(Streams, DroppingTheReceivingHalfStopsTheSender) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto s = co_await asked_stream(ex, '?');
    CO_OK(s);
    auto f = co_await s->asker.send.finish();
    CO_OK(f);
    s->asker.recv = RecvStream();  // the asker loses interest in the answer
    // More than the send buffer and the peer's window: the writer depends on
    // the asker, which now refuses the bytes.
    auto big = pattern(24 << 20, 5);
    auto answer = co_await s->peer.send.write(big);
    CO_REQUIRE(!answer);
    EXPECT_EQ(answer.error().text.rfind("stream stopped by peer", 0), 0u) << answer.error().text;
  });
}

// A server that has its whole request answers and drops the stream without
// waiting for the asker's end; an asker slowed down between writing and
// finishing then finishes a half the peer has stopped. That is no failure:
// the request arrived and its answer is there to read.
TEST(Streams, FinishingAfterThePeerStoppedTheStreamSucceeds) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto s = co_await asked_stream(ex, '?');
    CO_OK(s);
    std::uint8_t got[1];
    auto asked = co_await s->peer.recv.read_exact(got);
    CO_OK(asked);
    s->peer.recv = RecvStream();  // stops the asker's half
    const std::uint8_t reply[] = {'!'};
    auto replied = co_await s->peer.send.write(reply, true);
    CO_OK(replied);
    BiStream& bi = s->asker;
    std::uint8_t answer[1];
    auto r = co_await bi.recv.read_exact(answer);
    CO_OK(r);
    // The wait for the unfinished half ends with the stop (the slow asker
    // has not finished yet).
    auto acked = co_await bi.send.acknowledged();
    CO_REQUIRE(!acked);
    EXPECT_EQ(acked.error().code, make_error_code(errc::stream_stopped_by_peer))
        << acked.error().text;
    auto f = co_await bi.send.finish();
    CO_OK(f);
    auto again = co_await bi.send.write(got);
    CO_REQUIRE(!again);
    EXPECT_EQ(again.error().text, "stream already finished");
  });
}

TEST(Streams, MisuseIsReportedNotIgnored) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = co_await link_pair(ex);
    CO_OK(p);
    auto bi = co_await p->conn.open_bi();
    CO_OK(bi);
    auto f = co_await bi->send.finish();
    CO_OK(f);
    auto again = co_await bi->send.finish();
    EXPECT_TRUE(again);  // finishing twice is harmless
    std::uint8_t b[] = {1};
    auto late = co_await bi->send.write(b);
    CO_REQUIRE(!late);
    EXPECT_EQ(late.error().text, "stream already finished");
    SendStream empty;
    auto none = co_await empty.write(b);
    CO_REQUIRE(!none);
    EXPECT_EQ(none.error().text, "stream not open");
  });
}

}  // namespace
}  // namespace devlink::p2p::test
