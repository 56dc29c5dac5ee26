// A link to an endpoint in another process (the test peer program).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>

#include "devlink/testing/co_assert.hpp"
#include "devlink/testing/linked_pair.hpp"
#include "devlink/testing/run.hpp"
#include "devlink/testing/timers.hpp"

namespace devlink::p2p::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace devlink::testing;

// The peer program as a child: its stdout is read line by line with a
// deadline; it is killed (by its pid) and reaped on every exit path.
class Peer {
 public:
  // If the pipe or the fork fails, `pid_` stays at or becomes -1, so `kill` does nothing, and
  // `line` returns an empty string, which the tests then reject as a record.
  explicit Peer(const char* mode) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // Taken before the fork so the child can compare it with its own parent. If this process died
    // before the child asked for the death signal, that signal would never come, and the child
    // exits by itself instead.
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::execl(DEVLINK_P2P_TEST_PEER, DEVLINK_P2P_TEST_PEER, mode, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The write end is closed here and close-on-exec in the child, whose stdout copy is then the
    // only one left: its exit reads as end of file.
    out_ = fds[0];
  }
  ~Peer() {
    kill();
    if (out_ >= 0) ::close(out_);
  }
  // Can be called twice, by a test and again by the destructor. The wait makes sure the process is
  // gone on return, and the reset to -1 keeps a later call from signalling a pid the system has
  // reused.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Waits at most `limit` for the next line; empty on end or timeout.
  std::string line(std::chrono::milliseconds limit = 10s) {
    // Fixed once, so output that trickles in without a newline can't extend the wait.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // One read may bring several lines: from "a\nb" this returns "a" and keeps "b" for the next
      // call.
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{out_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      // An interrupted wait starts over with the time that is left, not the full limit.
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return {};
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // At end of file an unfinished last line stays in `buf_` and is not returned.
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

TEST(TwoProcesses, EchoAndCloseReasonCrossTheProcessBoundary) {
  Peer peer("echo");
  auto record = AddressRecord::from_json(peer.line());
  ASSERT_TRUE(record) << record.error();
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = co_await Endpoint::bind(ex);
    CO_OK(client);
    auto conn = co_await client->dial(*record, kTestAlpn);
    CO_OK(conn);
    EXPECT_EQ(conn->peer_id(), record->id);
    auto bi = co_await conn->open_bi();
    CO_OK(bi);
    std::vector<std::uint8_t> msg(10000);
    // Wraps modulo 256: index 37 gives 259, stored as 3.
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i * 7);
    auto w = co_await bi->send.write_all(msg);
    CO_OK(w);
    auto f = co_await bi->send.finish();
    CO_OK(f);
    std::vector<std::uint8_t> back(msg.size());
    auto r = co_await bi->recv.read_exact(back);
    CO_OK(r);
    EXPECT_EQ(back, msg);
    conn->close(0, "bye");
    co_await client->close();
  });
  // Read only after the run, since the peer reports the close once it has seen it.
  EXPECT_EQ(peer.line(), "closed: connection closed by peer: code 0 \"bye\"");
}

TEST(TwoProcesses, PeerKilledMidStreamFailsThePendingRead) {
  Peer peer("stall");
  auto record = AddressRecord::from_json(peer.line());
  ASSERT_TRUE(record) << record.error();
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    EndpointOptions opts;
    opts.idle_timeout = 2s;  // keeps the bound short if no error arrives at all
    auto client = co_await Endpoint::bind(ex, opts);
    CO_OK(client);
    auto conn = co_await client->dial(*record, kTestAlpn);
    CO_OK(conn);
    auto bi = co_await conn->open_bi();
    CO_OK(bi);
    std::uint8_t ask[] = {'?'};
    auto w = co_await bi->send.write_all(ask);
    CO_OK(w);
    std::uint8_t part[3];
    auto got = co_await bi->recv.read_exact(part);  // the peer wrote these, then stalled
    CO_OK(got);
    // SIGKILL can't be caught, so the peer gets no chance to send a close; the client has to find
    // out by itself.
    peer.kill();
    std::vector<std::uint8_t> buf(10);
    auto r = co_await within(bi->recv.read_exact(buf), 8s);
    // The outer value says whether the read ended within 8 s, the inner one how it ended.
    CO_REQUIRE(r.has_value());  // no hang
    CO_REQUIRE(!*r);
    EXPECT_EQ(r->error().kind, IoErrorKind::Other);
    EXPECT_EQ(r->error().transferred, 0u);
    // Only the prefix is fixed, as the cause after it may vary.
    EXPECT_EQ(r->error().text.rfind("connection lost: ", 0), 0u) << r->error().text;
  });
}

}  // namespace
}  // namespace devlink::p2p::test
