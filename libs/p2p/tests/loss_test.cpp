// Flow credit and retransmission over a lossy link: a filter on the path
// towards an endpoint drops chosen datagrams deterministically, and what was written
// must still arrive whole, with the reader's credit returned as it reads.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "devlink/p2p/errc.hpp"
#include "devlink/p2p/testing/inbound_path.hpp"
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

// Which endpoint loses datagrams, and how.
enum class Side { Receiver, Sender, Both };
struct Loss {
  Side side;
  std::size_t every;  // drop every nth datagram, or
  unsigned percent;   // drop this share, seeded
  std::uint64_t seed;
};

void apply(ShapedPair& p, const Loss& loss) {
  auto filter = [&loss] {
    return loss.every ? testing::drop_every(loss.every)
                      : testing::drop_randomly(loss.percent, loss.seed);
  };
  // The client dials and sends; the server accepts and reads.
  if (loss.side != Side::Sender) p.server_in.set_filter(filter());
  if (loss.side != Side::Receiver) p.client_in.set_filter(filter());
}

// How the reader consumes the stream.
enum class Reader {
  Steady,     // reads as fast as it can
  Stalled,    // lets the sender run into the window, then reads
  Cancelling  // keeps giving up reads (the bytes go back), then reads
};

struct LossCase {
  const char* name;
  Loss loss;
  Reader reader;
  std::size_t size;
};

class LossyLink : public ::testing::TestWithParam<LossCase> {};

// Reads `n` bytes in pieces, the way `how` says.
asio::awaitable<IoResult> read_all(RecvStream& recv, std::vector<std::uint8_t>& out, Reader how) {
  auto ex = co_await asio::this_coro::executor;
  if (how == Reader::Stalled) {
    // Long enough for the sender to use up every window at loopback speed;
    // the result never depends on it.
    co_await pause(200ms);
  }
  std::size_t done = 0;
  int cancelled = 0;
  while (done < out.size()) {
    std::size_t n = std::min<std::size_t>(64 * 1024, out.size() - done);
    std::span<std::uint8_t> piece(out.data() + done, n);
    if (how == Reader::Cancelling && cancelled < 40) {
      // A read cancelled midway hands its bytes back; they must be read
      // again and their credit returned exactly once. Cancelled through a
      // signal, not `||`, which would drop the result of a read that
      // completed just as the timer fired.
      ++cancelled;
      asio::cancellation_signal signal;
      std::optional<IoResult> result;
      asio::steady_timer landed(ex, std::chrono::steady_clock::time_point::max());
      asio::co_spawn(
          ex, recv.read_exact(piece),
          asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, IoResult r) {
            result = std::move(r);
            landed.cancel();
          }));
      co_await pause(1ms);
      signal.emit(asio::cancellation_type::terminal);
      if (!result) co_await landed.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!result) co_return IoResult(fail(IoError{IoErrorKind::Other, "read never completed", 0}));
      if (*result) {
        done += n;
      } else if (result->error().code != p2p::errc::operation_cancelled) {
        co_return *result;
      }
      continue;
    }
    auto r = co_await recv.read_exact(piece);
    if (!r) co_return r;
    done += n;
  }
  co_return IoResult{};
}

TEST_P(LossyLink, BulkArrivesByteExact) {
  const LossCase c = GetParam();
  run(
      [c](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto p = co_await shaped_pair(ex);
        CO_OK(p);
        apply(*p, c.loss);
        const auto body = pattern(c.size, 9);
        auto bi = co_await p->conn.open_bi();
        CO_OK(bi);
        auto sent = std::make_shared<bool>(false);
        asio::co_spawn(
            ex,
            [](SendStream send, std::vector<std::uint8_t> bytes,
               std::shared_ptr<bool> ok) -> asio::awaitable<void> {
              auto w = co_await send.write(bytes);
              if (!w) co_return;
              auto f = co_await send.finish();
              *ok = static_cast<bool>(f);
            }(std::move(bi->send), body, sent),
            asio::detached);
        auto peer = co_await p->accepted.accept_bi();
        CO_OK(peer);
        std::vector<std::uint8_t> got(c.size);
        auto r = co_await read_all(peer->recv, got, c.reader);
        CO_OK(r);
        EXPECT_TRUE(got == body) << "received bytes differ";
        std::uint8_t more[1];
        auto end = co_await peer->recv.read_exact(more);
        CO_REQUIRE(!end);
        EXPECT_EQ(end.error().kind, IoErrorKind::UnexpectedEof);
        EXPECT_EQ(end.error().transferred, 0u);
        EXPECT_TRUE(*sent);
      },
      RunOptions{.limit = 60s});
}

constexpr std::size_t kMib = 1 << 20;

INSTANTIATE_TEST_SUITE_P(
    Table, LossyLink,
    ::testing::Values(
        LossCase{
            "EveryFifthLostAtTheReceiver", {Side::Receiver, 5, 0, 0}, Reader::Steady, 3 * kMib},
        LossCase{"EverySeventhLostAtTheSender", {Side::Sender, 7, 0, 0}, Reader::Steady, 3 * kMib},
        LossCase{"TenPercentBothWays", {Side::Both, 0, 10, 1}, Reader::Steady, 3 * kMib},
        // Lost at the sender: the reader's credit (window updates) is what goes missing.
        LossCase{"StalledReaderEveryFourthLostAtTheSender",
                 {Side::Sender, 4, 0, 0},
                 Reader::Stalled,
                 5 * kMib},
        // The periodic loss keeps taking the one datagram of each of the
        // sender's flights that acknowledges them: the reader's acknowledgements
        // (with a PING) fill its congestion window, and only their probe
        // timeout lets its credit leave.
        LossCase{"StalledReaderEveryFourthLostAtTheReceiver",
                 {Side::Receiver, 4, 0, 0},
                 Reader::Stalled,
                 5 * kMib},
        // The same loss share at random: no flight keeps losing its acknowledgement.
        LossCase{"StalledReaderQuarterLostAtTheReceiver",
                 {Side::Receiver, 0, 25, 11},
                 Reader::Stalled,
                 5 * kMib},
        LossCase{
            "StalledReaderFivePercentBothWays", {Side::Both, 0, 5, 7}, Reader::Stalled, 5 * kMib},
        LossCase{"CancellingReaderEveryFifthLostAtTheSender",
                 {Side::Sender, 5, 0, 0},
                 Reader::Cancelling,
                 3 * kMib}),
    [](const auto& info) { return std::string(info.param.name); });

// The handshake itself over a lossy link: lost Initial and Handshake packets
// are resent, and the dial succeeds.
TEST(LossyLink, HandshakeSurvivesLostPackets) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server_options = acceptor_options();
    const testing::InboundPath server_in(server_options);
    server_in.set_filter(testing::drop_every(2));
    EndpointOptions client_options;
    const testing::InboundPath client_in(client_options);
    client_in.set_filter(testing::drop_every(3));
    auto server = co_await Endpoint::bind(ex, server_options);
    CO_OK(server);
    auto client = co_await Endpoint::bind(ex, client_options);
    CO_OK(client);
    auto conn = co_await client->dial(server->address_record(), kTestAlpn);
    CO_OK(conn);
    auto accepted = co_await server->accept();
    CO_OK(accepted);
    EXPECT_EQ(accepted->peer_id(), client->id());
  });
}

}  // namespace
}  // namespace devlink::p2p::test
