// The real host program through the real link: pairing and every request
// kind, refused tokens, bad frames of each kind, cut streams and vanished
// peers, follow children that end with their stream, durability of the spool
// across kill -9, drains cut to one frame and never lost unacknowledged, many
// clients at once, and a clean stop.

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#endif

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "devlink/client/link_client.hpp"
#include "devlink/p2p/testing/inbound_path.hpp"
#include "devlink/proto/alpn.hpp"
#include "devlink/proto/frame.hpp"
#include "devlink/proto/json.hpp"
#include "devlink/proto/render.hpp"
#include "devlink/testing/co_assert.hpp"
#include "devlink/testing/file_access.hpp"
#include "devlink/testing/run.hpp"
#include "devlink/testing/timers.hpp"
#include "devlink/testing/wine.hpp"
#include "devlink/utf8.hpp"
#include "harness/host_process.hpp"
#include "harness/test_dir.hpp"
#include "state/state_store.hpp"

namespace kiv_host_test {
namespace {

namespace asio = boost::asio;
namespace p2p = devlink::p2p;
namespace proto = devlink::proto;
using devlink::Awaitable;
using devlink::client::link_errc;
using devlink::client::LinkClient;
using devlink::testing::pause;
using devlink::testing::run;

const std::string kPayload =
    R"({"origin":"voice","captured":"2026-07-06T09:00:00Z","msg-id":"u-1"})";

// Bodies talk to a real host program: a wider fault bound than the default.
const devlink::testing::RunOptions kHostBound{.limit = 60s};

std::string text_of(const proto::Response& r) {
  return proto::render(r);
}

// A call's failure, its text and its code, for failure messages; empty when
// the call succeeded.
template <class R>
std::string failure(const R& r) {
  return r ? std::string() : r.error().text + " [" + r.error().code.message() + "]";
}

// Whether a call ended with the host's error answer: `message` unchanged, under
// the code the client gives it.
template <class R>
::testing::AssertionResult host_said(const R& r, link_errc code, std::string_view message) {
  if (r) return ::testing::AssertionFailure() << "the call succeeded";
  if (r.error().code != code || r.error().text != message) {
    return ::testing::AssertionFailure() << "it failed with " << failure(r);
  }
  return ::testing::AssertionSuccess();
}

// A host with a fresh state directory, paired once.
class LinkHost : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start() {
    if (payload.token.empty()) {
      auto pc = run_pair_code(state);
      ASSERT_TRUE(pc.status.success()) << pc.err;
      auto decoded = proto::decode_qr_payload(pc.out);
      ASSERT_TRUE(decoded) << pc.out;
      payload = *decoded;
      pair_code_err = pc.err;
    }
    host = std::make_unique<HostProcess>(state, scratch.path, run_args);
    auto beacon = host->wait_beacon();
    ASSERT_TRUE(beacon) << host->all_output();
    addr = *beacon;
  }

  // The host alone is killed: on Linux its children must die by their own
  // death signal; on Windows the job object takes them.
  void restart_after_kill9() {
#ifdef _WIN32
    host->kill();
#else
    host->signal(SIGKILL);
#endif
    ASSERT_TRUE(host->wait());
    host.reset();
    start();
  }

#ifndef _WIN32
  std::vector<ProcessInfo> stub_children(const std::string& command) const {
    std::vector<ProcessInfo> out;
    for (auto& p : children_of(host->pid())) {
      if (p.cmdline.find(command) != std::string::npos) out.push_back(p);
    }
    return out;
  }
#endif

  std::vector<std::string> run_args;  // after `run --id ... --state-dir ...`
  ScopedDir scratch{"link"};
  std::filesystem::path state = scratch.path / "state";
  proto::QrPayload payload;
  std::string pair_code_err;
  std::unique_ptr<HostProcess> host;
  p2p::AddressRecord addr;
};

TEST_F(LinkHost, PairCodeAndRunAgreeOnTheNodeAndKeepTheStatePrivate) {
  EXPECT_EQ(payload.v, 1u);
  EXPECT_EQ(payload.endpoint, "mobile-gw");
  EXPECT_EQ(payload.node, addr.id.to_string());
  auto again = run_pair_code(state);
  ASSERT_TRUE(again.status.success());
  // Exactly one JSON object and a line feed on standard output.
  EXPECT_EQ(again.out.back(), '\n');
  EXPECT_EQ(again.out.find('\n'), again.out.size() - 1);
  auto second = proto::decode_qr_payload(again.out);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->node, payload.node);
  EXPECT_NE(second->token, payload.token);

#ifdef _WIN32
  // An access list that admits the user alone, on the folder and everything in it.
  // Wine keeps no access lists here: it reports lists made from the Linux
  // file modes instead, so the check runs on Windows only.
  if (!devlink::testing::under_wine()) {
    EXPECT_EQ(devlink::testing::owner_only_problem(state), "");
    for (const auto& entry : std::filesystem::directory_iterator(state)) {
      EXPECT_EQ(devlink::testing::owner_only_problem(entry.path()), "") << entry.path();
    }
  }
#else
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& entry : std::filesystem::directory_iterator(state)) {
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
  }
#endif
  // No log line carries a token or the key.
  std::ifstream key_file(state / "identity.key");
  std::string key((std::istreambuf_iterator<char>(key_file)), std::istreambuf_iterator<char>());
  const std::string key_body = key.substr(key.find('\n') + 1, 40);
  for (const std::string& log : {pair_code_err, again.err, host->all_output()}) {
    EXPECT_EQ(log.find(payload.token), std::string::npos);
    EXPECT_EQ(log.find(second->token), std::string::npos);
    EXPECT_EQ(log.find(key_body), std::string::npos);
  }
}

Awaitable<void> full_scenario(p2p::AddressRecord addr, std::string token,
                              std::filesystem::path scratch) {
  auto phone = co_await LinkClient::connect(addr, token);
  CO_OK(phone);

  auto paired = co_await phone->pair("int-phone");
  CO_OK(paired);
  EXPECT_EQ(paired->endpoint, "mobile-gw");
  EXPECT_FALSE(paired->host_version.empty());
  auto pong = co_await phone->ping();
  EXPECT_TRUE(pong) << failure(pong);

  {
    // A wrong token opens a connection; only its requests are refused.
    auto wrong = co_await LinkClient::connect(addr, "bad-pairing");
    CO_OK(wrong);
    auto refused = co_await wrong->ping();
    EXPECT_TRUE(host_said(refused, link_errc::unauthorized, "unauthorized"));
    auto refused_again = co_await wrong->list_endpoints();
    EXPECT_TRUE(host_said(refused_again, link_errc::unauthorized, "unauthorized"))
        << "the connection stays open";
    co_await std::move(*wrong).close();
  }

  auto list = co_await phone->list_endpoints();
  CO_OK(list);
  EXPECT_EQ(*list,
            R"({"subnets":[{"id":"subnet-a","endpoints":[{"id":"star-1","kind":"agent"}]}]})");

  auto sent = co_await phone->send("star-1", "mobile-gw", kPayload, "transcript text");
  CO_OK(sent);
  EXPECT_EQ(sent->outcome, "queued");
  EXPECT_TRUE(sent->success);
  auto history = co_await phone->history_fetch("star-1", 0);
  CO_OK(history);
  const std::vector<proto::HistoryEntry>& entries = *history;
  CO_REQUIRE(entries.size() == 1);
  EXPECT_EQ(entries[0].msg_id, std::optional<std::string>("u-1"));
  EXPECT_EQ(entries[0].body, "transcript text");
  EXPECT_EQ(entries[0].json, std::optional<std::string>(kPayload));
  auto all = co_await phone->history_fetch_all(0);
  CO_OK(all);
  EXPECT_EQ(text_of(proto::AllHistory{*all}),
            text_of(proto::AllHistory{{proto::EndpointHistory{"star-1", entries}}}));

  auto snapshot = co_await phone->digest_snapshot("star-1", std::nullopt);
  CO_OK(snapshot);
  EXPECT_NE(snapshot->find("\"input_seq\":2"), std::string::npos) << *snapshot;
  auto resync = co_await phone->digest_snapshot("star-1", 99);
  CO_OK(resync);
  EXPECT_NE(resync->find(R"("after":99,"after_predates_window":true)"), std::string::npos)
      << *resync;

  {
    // Follow: two deltas on one stream, which stays open.
    auto follow = co_await phone->digest_follow("star-1");
    CO_OK(follow);
    std::vector<std::string> deltas;
    for (int i = 0; i < 2; ++i) {
      auto delta = co_await follow->next_delta();
      CO_OK(delta);
      CO_REQUIRE(delta->has_value());
      deltas.push_back(**delta);
    }
    EXPECT_NE(deltas[0].find(R"("version":1)"), std::string::npos);
    EXPECT_NE(deltas[1].find(R"("version":2)"), std::string::npos);
  }

  // Nothing is spooled before the trigger; the event arrives after it, once.
  auto before = co_await phone->spool_drain("int-phone");
  EXPECT_TRUE(before && before->empty()) << failure(before);
  std::ofstream(scratch / "emit-event", std::ios::binary | std::ios::trunc) << "1";
  std::vector<proto::SpoolEntry> drained;
  for (int i = 0; i < 300 && drained.empty(); ++i) {
    auto d = co_await phone->spool_drain("int-phone");
    CO_OK(d);
    drained = std::move(d).value();
    if (drained.empty()) co_await pause(100ms);
  }
  CO_REQUIRE(drained.size() == 1);
  EXPECT_EQ(drained[0].from, "agent-a");
  EXPECT_EQ(drained[0].kind, "msg");
  EXPECT_EQ(drained[0].body, "ping from subnet");
  EXPECT_EQ(drained[0].msg_id, std::optional<std::string>("in-1"));
  auto after = co_await phone->spool_drain("int-phone");
  EXPECT_TRUE(after && after->empty()) << failure(after);

  co_await std::move(*phone).close();
}

TEST_F(LinkHost, EveryRequestKindAnswersAsAPairedPhoneExpects) {
  run(full_scenario(addr, payload.token, scratch.path), kHostBound);
#ifndef _WIN32
  EXPECT_TRUE(stub_children("digest-follow").empty());
#endif
}

Awaitable<void> ping_expect(p2p::AddressRecord addr, std::string token, bool accepted) {
  auto phone = co_await LinkClient::connect(addr, token);
  CO_OK(phone);
  auto r = co_await phone->ping();
  if (accepted) {
    EXPECT_TRUE(r) << failure(r);
  } else {
    EXPECT_TRUE(host_said(r, link_errc::unauthorized, "unauthorized"));
  }
}

// One serving host per state directory: a second `run` is refused, names the
// holder, and changes nothing; once the first is gone (kill -9 included) the
// directory is free again.
TEST_F(LinkHost, SecondRunOnTheStateDirectoryIsRefused) {
  {
    HostProcess second(state, scratch.path);
    auto status = second.wait();
    ASSERT_TRUE(status) << "a second host kept running";
    EXPECT_EQ(status->code, 1) << second.all_output();
    const std::string holder =
        "is in use by another running host (pid " + std::to_string(host->pid()) + ")";
    EXPECT_TRUE(second.wait_line(holder, 5s)) << second.all_output();
    EXPECT_FALSE(second.wait_line("device link addr", 1ms));
  }
  restart_after_kill9();
}

TEST_F(LinkHost, TokenIssuedWhileServingIsAccepted) {
  auto later = run_pair_code(state);
  ASSERT_TRUE(later.status.success());
  auto p = proto::decode_qr_payload(later.out);
  ASSERT_TRUE(p);
  run(ping_expect(addr, p->token, true), kHostBound);
  run(ping_expect(addr, p->token + "x", false), kHostBound);
}

// Bad input on one stream gets an Error there; the same connection keeps
// working afterwards. The host logs one line on it, escaped, bounded, and
// without the token.
struct BadFrameCase {
  std::string name;
  std::string bytes;  // raw bytes written before the stream is finished
  bool framed;        // when true, `bytes` is a payload put in a frame after "TOKEN" is filled in
  std::string error_part;
  std::string log_part;  // the host's log line about it
  friend void PrintTo(const BadFrameCase& c, std::ostream* os) { *os << c.name; }
};

std::string raw_prefix(std::uint32_t n) {
  const auto prefix = proto::length_prefix(n);
  return std::string(prefix.begin(), prefix.end());
}

class BadFrames : public LinkHost, public ::testing::WithParamInterface<BadFrameCase> {};

std::string with_token(std::string text, const std::string& token) {
  for (auto at = text.find("TOKEN"); at != std::string::npos;
       at = text.find("TOKEN", at + token.size())) {
    text.replace(at, 5, token);
  }
  return text;
}

Awaitable<void> bad_frame_then_ping(p2p::AddressRecord addr, std::string token, BadFrameCase c) {
  auto phone = co_await LinkClient::connect(addr, token);
  CO_OK(phone);
  std::string bytes = with_token(c.bytes, token);
  if (c.framed) bytes = proto::frame_bytes(bytes);
  auto r = co_await phone->call_raw(bytes);
  CO_REQUIRE(!r);
  EXPECT_EQ(r.error().code, link_errc::host_error) << failure(r);
  EXPECT_NE(r.error().text.find(c.error_part), std::string::npos) << failure(r);
  auto pong = co_await phone->ping();
  EXPECT_TRUE(pong) << failure(pong);
}

TEST_P(BadFrames, AnswerAnErrorAndLeaveTheConnectionUsable) {
  run(bad_frame_then_ping(addr, payload.token, GetParam()), kHostBound);
  // The log line may still be on its way through the pipe: wait for it.
  auto line = host->wait_line(GetParam().log_part, 10s);
  ASSERT_TRUE(line) << host->all_output();
  EXPECT_LE(line->size(), 400u) << *line;
  const std::string out = host->all_output();
  EXPECT_EQ(out.find(payload.token), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << "a raw escape sequence reached the log";
  EXPECT_TRUE(devlink::utf8::is_valid(out));
}

const std::string kBadFrame = "bad request frame";
const std::string kUndecodable = "undecodable request";

INSTANTIATE_TEST_SUITE_P(
    Cases, BadFrames,
    ::testing::Values(
        BadFrameCase{"Oversized", raw_prefix(1'048'577) + "{}", false, "frame too large",
                     kBadFrame},
        BadFrameCase{"EmptyPayload", "", true, "unexpected end of input", kUndecodable},
        BadFrameCase{"NotJson", "hello", true, "syntax error", kUndecodable},
        BadFrameCase{"UnknownKind", R"({"rpc":"frobnicate","token":"TOKEN"})", true, "frobnicate",
                     kUndecodable},
        BadFrameCase{"MissingMember", R"({"rpc":"send","token":"TOKEN","target":"star-1"})", true,
                     "missing field", kUndecodable},
        BadFrameCase{"WrongType",
                     R"({"rpc":"history-fetch","token":"TOKEN","endpoint":"e","limit":-1})", true,
                     "limit", kUndecodable},
        // The reader quotes what it read; the token is in there, but never in the log.
        BadFrameCase{"UnterminatedWithToken", R"({"rpc":"ping","token":"TOKEN)", true,
                     "missing closing quote", kUndecodable},
        // An unknown value is named in the error; the log keeps only its start.
        BadFrameCase{"TokenAsKind", R"({"rpc":"TOKEN","token":"TOKEN"})", true, "unknown variant",
                     kUndecodable},
        BadFrameCase{"LongKind", R"({"rpc":")" + std::string(5000, 'k') + R"(","token":"TOKEN"})",
                     true, "unknown variant", kUndecodable},
        // Terminal control sequences from a peer reach the log escaped.
        BadFrameCase{"EscapeSequenceInKind",
                     R"({"rpc":"\u001b[2J\u001b]0;owned\u0007","token":"TOKEN"})", true,
                     "unknown variant", kUndecodable},
        BadFrameCase{"CutInsidePayload", raw_prefix(100) + R"({"rpc":"ping")", false,
                     "unexpected end of stream", kBadFrame},
        BadFrameCase{"CutInsidePrefix", std::string("\0\0", 2), false, "unexpected end of stream",
                     kBadFrame},
        BadFrameCase{"NothingAtAll", "", false, "unexpected end of stream", kBadFrame}),
    [](const auto& info) { return info.param.name; });

// What a peer whose request was refused for its size sees of its own sending
// half: the stop, with the host's code for it (2), not the 0 of an orderly end
// of reading. Writes one byte at a time until the stop is known with its code
// (a write may meet the stop before the stream's close brings the code);
// bounded.
Awaitable<std::string> stop_seen(p2p::SendStream& send) {
  const std::uint8_t byte = 'x';
  std::string last = "no stop within 5 s";
  for (int i = 0; i < 500; ++i) {
    auto w = co_await send.write(std::span<const std::uint8_t>(&byte, 1));
    if (!w) {
      last = w.error().text;
      if (last.find(": code") != std::string::npos) break;
    }
    co_await pause(10ms);
  }
  co_return last;
}

const std::string kStoppedForSize = "stream stopped by peer: code 2";

// The stream is the test's own: it acts on its sending half after the answer.
Awaitable<void> oversized_prefix(p2p::AddressRecord addr) {
  auto phone = co_await LinkClient::connect(addr, "");
  CO_OK(phone);
  auto bi = co_await phone->connection().open_bi();
  CO_OK(bi);
  const std::string prefix = raw_prefix(1'048'577);
  auto w = co_await bi->send.write(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size()));
  CO_OK(w);
  auto answer = co_await proto::read_frame<proto::Response>(bi->recv);
  CO_REQUIRE(answer);
  EXPECT_EQ(text_of(*answer), text_of(proto::Error{"frame too large"}));
  EXPECT_EQ(co_await stop_seen(bi->send), kStoppedForSize);
}

TEST_F(LinkHost, OversizedFrameIsStoppedWithACodeOfItsOwn) {
  run(oversized_prefix(addr), kHostBound);
}

// What one connection may hold before its token is checked. The limits are
// set low here; host_bench shows the defaults against many hostile streams.
class LimitedHost : public LinkHost {
 protected:
  LimitedHost() {
    run_args = {"--max-connections", "2", "--max-request-bytes", "65536", "--max-follows", "2"};
  }
};

Awaitable<void> request_over_budget(p2p::AddressRecord addr, std::string token) {
  auto phone = co_await LinkClient::connect(addr, token);
  CO_OK(phone);
  // A whole frame larger than the connection may hold is refused midway: the
  // host answers and stops reading, so the rest of the write may fail. The
  // answer is read whatever became of the write, on a stream of the test's own.
  const std::string big = proto::frame_bytes(R"({"rpc":"ping","token":")" + token + R"(","pad":")" +
                                             std::string(100'000, 'p') + R"("})");
  auto bi = co_await phone->connection().open_bi();
  CO_OK(bi);
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(big.data()),
                                           big.size());
  auto written = co_await bi->send.write(view);
  auto answer = co_await proto::read_frame<proto::Response>(bi->recv);
  CO_REQUIRE(answer);
  EXPECT_EQ(text_of(*answer),
            text_of(proto::Error{
                "too many request bytes pending on this connection (limit 65536 bytes)"}));
  // The big write itself may have met the stop.
  std::string stop = written ? "" : written.error().text;
  if (stop.find(": code") == std::string::npos) stop = co_await stop_seen(bi->send);
  EXPECT_EQ(stop, kStoppedForSize);
  // Its bytes went back to the budget: the connection still works.
  auto pong = co_await phone->ping();
  EXPECT_TRUE(pong) << failure(pong);
}

TEST_F(LimitedHost, RequestBytesOverTheConnectionBudgetAreRefused) {
  run(request_over_budget(addr, payload.token), kHostBound);
}

Awaitable<void> follows_over_limit(p2p::AddressRecord addr, std::string token) {
  auto phone = co_await LinkClient::connect(addr, token);
  CO_OK(phone);
  std::vector<devlink::client::FollowStream> open;
  for (int i = 0; i < 2; ++i) {
    auto follow = co_await phone->digest_follow("star-1");
    CO_OK(follow);
    auto delta = co_await follow->next_delta();
    CO_OK(delta);
    CO_REQUIRE(delta->has_value());
    open.push_back(std::move(follow).value());
  }
  auto third = co_await phone->digest_follow("star-1");
  CO_OK(third);
  auto refused = co_await third->next_delta();
  EXPECT_TRUE(host_said(refused, link_errc::host_error,
                        "digest-follow: too many follows on this connection (limit 2)"));
  // Other requests are not follows: still answered.
  auto pong = co_await phone->ping();
  EXPECT_TRUE(pong) << failure(pong);
}

TEST_F(LimitedHost, FollowsOverTheConnectionLimitGetAnError) {
  run(follows_over_limit(addr, payload.token), kHostBound);
}

Awaitable<void> connections_over_limit(p2p::AddressRecord addr, std::string token) {
  std::vector<LinkClient> phones;
  for (int i = 0; i < 2; ++i) {
    auto phone = co_await LinkClient::connect(addr, token);
    CO_OK(phone);
    auto pong = co_await phone->ping();
    EXPECT_TRUE(pong) << failure(pong);
    phones.push_back(std::move(phone).value());
  }
  auto extra = co_await LinkClient::connect(addr, token);
  CO_OK(extra);
  auto closed = co_await extra->connection().closed();
  CO_REQUIRE(closed);
  EXPECT_EQ(closed->origin, p2p::CloseInfo::Origin::Peer);
  EXPECT_EQ(closed->reason, "too many connections (limit 2)");
  // Once one leaves, a new connection is served again.
  co_await std::move(phones.front()).close();
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    auto again = co_await LinkClient::connect(addr, token);
    CO_OK(again);
    auto pong = co_await again->ping();
    served = bool(pong);
    if (!served) co_await pause(100ms);
  }
  EXPECT_TRUE(served);
}

TEST_F(LimitedHost, ConnectionsOverTheLimitAreClosedWithAReason) {
  run(connections_over_limit(addr, payload.token), kHostBound);
  EXPECT_TRUE(host->wait_line("already serving 2 connections", 10s));
}

// A requester that finishes only after reading the answer (the host has
// dropped its receiving half by then) gets its answer whole, and its late
// finish does not disturb the connection: the next request is answered.
// The streams are the test's own: each is finished after its answer.
Awaitable<void> finish_after_answer(p2p::AddressRecord addr, std::string token) {
  auto phone = co_await LinkClient::connect(addr, token);
  CO_OK(phone);
  // A request that is answered, and one the host cannot decode.
  const std::vector<std::string> payloads = {proto::encode(proto::Request{proto::Ping{token}}),
                                             R"({"rpc":"frobnicate","token":")" + token + R"("})"};
  for (const std::string& payload : payloads) {
    auto bi = co_await phone->connection().open_bi();
    CO_OK(bi);
    auto w = co_await proto::write_payload(bi->send, payload);
    CO_REQUIRE(w);
    auto answer = co_await proto::read_frame<proto::Response>(bi->recv);
    CO_REQUIRE(answer);
    co_await pause(50ms);
    (void)co_await bi->send.finish();
  }
  auto next = co_await phone->ping();
  EXPECT_TRUE(next) << failure(next);
}

TEST_F(LinkHost, RequesterMayFinishAfterReadingTheAnswer) {
  run(finish_after_answer(addr, payload.token), kHostBound);
}

// A peer that cuts its stream midway and then vanishes without a close does
// not disturb another peer's requests.
Awaitable<void> abrupt_peers(p2p::AddressRecord addr, std::string token) {
  auto steady = co_await LinkClient::connect(addr, token);
  CO_OK(steady);
  for (int round = 0; round < 3; ++round) {
    {
      auto rude = co_await LinkClient::connect(addr, token);
      CO_OK(rude);
      auto bi = co_await rude->connection().open_bi();
      CO_OK(bi);
      const std::string half = raw_prefix(50) + R"({"rpc":"send","tok)";
      auto w = co_await bi->send.write(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(half.data()), half.size()));
      CO_REQUIRE(w);
      // Dropped here: stream halves, connection and endpoint, with no close.
    }
    auto r = co_await steady->ping();
    EXPECT_TRUE(r) << failure(r);
  }
}

TEST_F(LinkHost, AbruptDisconnectsDoNotDisturbOtherPeers) {
  run(abrupt_peers(addr, payload.token), kHostBound);
  EXPECT_FALSE(host->wait(0ms)) << "the host exited";
}

#ifndef _WIN32
// The host's children are found in /proc: Linux only.
// Opens a follow, reads both deltas, then drops it the given way.
Awaitable<void> follow_then_vanish(p2p::AddressRecord addr, std::string token,
                                   bool drop_whole_connection, std::function<void()> on_following) {
  auto phone = co_await LinkClient::connect(addr, token);
  CO_OK(phone);
  {
    auto follow = co_await phone->digest_follow("star-1");
    CO_OK(follow);
    for (int i = 0; i < 2; ++i) {
      auto delta = co_await follow->next_delta();
      CO_OK(delta);
      CO_REQUIRE(delta->has_value());
    }
    on_following();
    if (drop_whole_connection)
      co_return;  // endpoint, connection and stream dropped without a close
  }
  // Only the stream was dropped (reset); the connection goes on.
  auto r = co_await phone->ping();
  EXPECT_TRUE(r) << failure(r);
}

class FollowVanish : public LinkHost, public ::testing::WithParamInterface<bool> {};

TEST_P(FollowVanish, LeavesNoChildBehind) {
  std::vector<ProcessInfo> while_following;
  run(follow_then_vanish(addr, payload.token, GetParam(),
                         [&] { while_following = stub_children("digest-follow"); }),
      kHostBound);
  ASSERT_EQ(while_following.size(), 1u);
  const pid_t follower = while_following[0].pid;
  // A killed child loses its command line before it becomes a zombie: wait
  // for both.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = stub_children("digest-follow").empty() && !process_running(follower);
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << host->all_output();
}

INSTANTIATE_TEST_SUITE_P(Ways, FollowVanish, ::testing::Values(false, true), [](const auto& info) {
  return info.param ? "WholeConnection" : "StreamOnly";
});
#endif

Awaitable<void> drain_once(p2p::AddressRecord addr, std::string token,
                           std::vector<proto::SpoolEntry>* out,
                           std::vector<proto::SpoolEntry>* second) {
  auto phone = co_await LinkClient::connect(addr, token);
  CO_OK(phone);
  auto d = co_await phone->spool_drain("int-phone");
  CO_OK(d);
  *out = std::move(d).value();
  auto again = co_await phone->spool_drain("int-phone");
  CO_OK(again);
  *second = std::move(again).value();
}

TEST_F(LinkHost, SpooledEventSurvivesKill9AndIsDrainedAfterRestart) {
  auto watcher_line = host->wait_line("event watcher started (pid ");
  ASSERT_TRUE(watcher_line);
#ifndef _WIN32
  const pid_t watcher = std::stoi(watcher_line->substr(watcher_line->find("(pid ") + 5));
#endif
  std::ofstream(scratch.path / "emit-event", std::ios::binary | std::ios::trunc) << "1";
  ASSERT_TRUE(host->wait_line("spooled an event for \"int-phone\""));
  restart_after_kill9();
#ifndef _WIN32
  // The watcher died with the host (its death signal), not left orphaned.
  for (int i = 0; i < 250 && process_running(watcher); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(process_running(watcher));
#endif
  std::vector<proto::SpoolEntry> first, second;
  run(drain_once(addr, payload.token, &first, &second), kHostBound);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].msg_id, std::optional<std::string>("in-1"));
  EXPECT_TRUE(second.empty()) << host->all_output();
}

// Waits (bounded) for a host log line without holding up the I/O thread
// that drives the test's own endpoints.
Awaitable<bool> host_line(HostProcess* host, std::string part) {
  for (int i = 0; i < 1500; ++i) {
    if (host->wait_line(part, 0ms)) co_return true;
    co_await pause(20ms);
  }
  ADD_FAILURE() << "no host line with \"" << part << "\" within 30 s";
  co_return false;
}

// A drain whose answer is never acknowledged (its client hears nothing after
// sending the request): while the lease is open, another drain is empty; once
// that client's connection is gone, the event goes back and the next
// connection's drain hands it out, once.
Awaitable<void> unacknowledged_drain(asio::any_io_executor ex, HostProcess* host,
                                     p2p::AddressRecord addr, std::string token,
                                     std::filesystem::path scratch) {
  // The deaf phone is made of the endpoint layer itself: what arrives at its
  // endpoint is dropped, and a link client keeps its endpoint to itself.
  p2p::EndpointOptions deaf_options;
  const p2p::testing::InboundPath deaf_in(deaf_options);
  auto deaf_endpoint = co_await p2p::Endpoint::bind(ex, deaf_options);
  CO_OK(deaf_endpoint);
  const std::string alpn(proto::kLinkAlpn);
  auto deaf = co_await deaf_endpoint->dial(addr, alpn);
  CO_OK(deaf);
  auto other = co_await LinkClient::connect(addr, token);
  CO_OK(other);
  std::ofstream(scratch / "emit-event", std::ios::binary | std::ios::trunc) << "1";
  CO_REQUIRE(co_await host_line(host, "spooled an event for \"int-phone\""));

  deaf_in.drop_all(true);
  auto bi = co_await deaf->open_bi();
  CO_OK(bi);
  const proto::Request unheard = proto::SpoolDrain{token, "int-phone"};
  auto written = co_await proto::write_frame(bi->send, unheard);
  CO_REQUIRE(written);
  auto finished = co_await bi->send.finish();
  CO_REQUIRE(finished);
  CO_REQUIRE(co_await host_line(host, "handed 1 spooled event(s) to \"int-phone\""));

  auto during = co_await other->spool_drain("int-phone");
  EXPECT_TRUE(during && during->empty()) << failure(during);

  deaf->close(0, "bye");
  CO_REQUIRE(co_await host_line(host, "drained events go back to the spool"));
  auto next = co_await LinkClient::connect(addr, token);
  CO_OK(next);
  auto back = co_await next->spool_drain("int-phone");
  CO_OK(back);
  CO_REQUIRE(back->size() == 1);
  EXPECT_EQ(back->front().msg_id, std::optional<std::string>("in-1"));
  auto after = co_await next->spool_drain("int-phone");
  EXPECT_TRUE(after && after->empty()) << failure(after);
}

TEST_F(LinkHost, UnacknowledgedDrainGivesItsEventBackOnce) {
  run(
      [&](asio::any_io_executor ex) {
        return unacknowledged_drain(ex, host.get(), addr, payload.token, scratch.path);
      },
      kHostBound);
}

// More spooled than one frame holds: it comes out over several drains, each
// answer within a frame, oldest first, nothing lost and nothing twice.
Awaitable<void> drain_all(p2p::AddressRecord addr, std::string token,
                          std::vector<proto::SpoolEntry>* received, int* drains) {
  auto phone = co_await LinkClient::connect(addr, token);
  CO_OK(phone);
  for (*drains = 0; *drains < 20; ++*drains) {
    auto entries = co_await phone->spool_drain("int-phone");
    CO_OK(entries);
    if (entries->empty()) break;
    received->insert(received->end(), entries->begin(), entries->end());
  }
}

TEST_F(LinkHost, SpoolLargerThanAFrameComesOutOverSeveralDrains) {
  std::vector<proto::SpoolEntry> spooled;
  {
    auto store = kiv_host::StateStore::open(state / "host.db");
    ASSERT_TRUE(store) << store.error();
    for (int i = 0; i < 8; ++i) {
      spooled.push_back(proto::SpoolEntry{"big-" + std::to_string(i), 1000u + i, "agent-a", "msg",
                                          std::string(300'000, static_cast<char>('a' + i)),
                                          std::nullopt});
      ASSERT_TRUE((*store)->spool("int-phone", spooled.back()));
    }
  }
  std::vector<proto::SpoolEntry> received;
  int drains = 0;
  run(drain_all(addr, payload.token, &received, &drains), kHostBound);
  EXPECT_EQ(received, spooled);
  EXPECT_GE(drains, 3);
}

// 20 clients at once, `kRequests` requests each; every `kSendEvery`-th is a
// send with its own message id, the rest pings. Every send is recorded exactly
// once. Under wine a request costs about 8 ms of wine's own work and a send's
// process start about 75 ms (200 requests a client, every eighth a send, took
// 63 s there against 7.5 s natively): there the clients do less, in the same
// shape.
const int kRequests = devlink::testing::under_wine() ? 50 : 200;
const int kSendEvery = devlink::testing::under_wine() ? 10 : 8;

Awaitable<void> one_client(p2p::AddressRecord addr, std::string token, int id, int* failures) {
  auto phone = co_await LinkClient::connect(addr, token);
  if (!phone) {
    ++*failures;
    co_return;
  }
  const std::string from = "client-" + std::to_string(id);
  for (int i = 0; i < kRequests; ++i) {
    if (i % kSendEvery == 0) {
      const std::string msg_id = "c" + std::to_string(id) + "-" + std::to_string(i);
      const std::string json = R"({"msg-id":")" + msg_id + R"("})";
      auto sent = co_await phone->send("star-1", from, json, "load");
      if (!sent) ++*failures;
    } else {
      auto pong = co_await phone->ping();
      if (!pong) ++*failures;
    }
  }
  co_await std::move(*phone).close();
}

Awaitable<void> many_clients(asio::any_io_executor ex, p2p::AddressRecord addr, std::string token,
                             std::vector<proto::HistoryEntry>* recorded, int* failures) {
  std::vector<bool> done(20, false);
  for (int c = 0; c < 20; ++c) {
    asio::co_spawn(ex, one_client(addr, token, c, failures),
                   [&done, c](std::exception_ptr) { done[c] = true; });
  }
  for (int i = 0; i < 6000 && std::find(done.begin(), done.end(), false) != done.end(); ++i) {
    co_await pause(20ms);
  }
  auto phone = co_await LinkClient::connect(addr, token);
  CO_OK(phone);
  auto h = co_await phone->history_fetch("star-1", 0);
  CO_OK(h);
  *recorded = std::move(h).value();
}

TEST_F(LinkHost, TwentyClientsAtOnceEverySendRecordedExactlyOnce) {
  std::vector<proto::HistoryEntry> recorded;
  int failures = 0;
  run(
      [&](asio::any_io_executor ex) {
        return many_clients(ex, addr, payload.token, &recorded, &failures);
      },
      {.limit = 180s});
  EXPECT_EQ(failures, 0);
  std::set<std::string> expected, seen;
  for (int c = 0; c < 20; ++c) {
    for (int i = 0; i < kRequests; i += kSendEvery)
      expected.insert("c" + std::to_string(c) + "-" + std::to_string(i));
  }
  for (const auto& e : recorded) seen.insert(e.msg_id.value_or("(none)"));
  EXPECT_EQ(recorded.size(), expected.size());
  EXPECT_EQ(seen, expected);
}

#ifdef _WIN32
// Ctrl+Break sent to the host's console process group (it has one of its own)
// stops it cleanly, as SIGTERM does on Linux.
TEST_F(LinkHost, ConsoleBreakStopsCleanly) {
  ASSERT_TRUE(host->wait_line("event watcher started"));
  if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(host->pid()))) {
    GTEST_SKIP() << "no console shared with the host to send Ctrl+Break through (error "
                 << ::GetLastError() << ")";
  }
  auto status = host->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->text() << host->all_output();
  EXPECT_TRUE(host->wait_line("stopped", 5s));
}
#endif

#ifndef _WIN32
// Signals and /proc: Linux only. Each stop request (a closed terminal's
// SIGHUP too) closes the connections, so a connected phone is told, and
// leaves no child behind.
class StopSignal : public LinkHost, public ::testing::WithParamInterface<int> {};

Awaitable<void> told_of_the_stop(p2p::AddressRecord addr, std::string token, HostProcess& host,
                                 int sig) {
  auto phone = co_await LinkClient::connect(addr, token);
  CO_OK(phone);
  auto pong = co_await phone->ping();
  CO_OK(pong);
  host.signal(sig);
  auto closed = co_await phone->connection().closed();
  CO_OK(closed);
  EXPECT_EQ(closed->origin, p2p::CloseInfo::Origin::Peer) << closed->text();
  EXPECT_TRUE(closed->application) << closed->text();
  EXPECT_EQ(closed->code, 0u) << closed->text();
}

TEST_P(StopSignal, StopsCleanlyTellsThePhonesAndLeavesNoChild) {
  ASSERT_TRUE(host->wait_line("event watcher started"));
  run(told_of_the_stop(addr, payload.token, *host, GetParam()), kHostBound);
  auto status = host->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->text() << host->all_output();
  EXPECT_TRUE(children_of(host->pid()).empty());
  EXPECT_TRUE(host->wait_line("stopped", 5s));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });
#endif

// A handshake the host never turns into a connection still leaves a line in
// its log: the peer's address and why, without any key.
struct HandshakeCase {
  std::string name;
  bool wrong_key;    // the phone pins another node's key
  std::string alpn;  // what the phone offers
  std::string reason_part;
  friend void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }
};

class RefusedHandshake : public LinkHost, public ::testing::WithParamInterface<HandshakeCase> {};

Awaitable<void> dial_refused(asio::any_io_executor ex, p2p::AddressRecord addr, HandshakeCase c) {
  auto endpoint = co_await p2p::Endpoint::bind(ex);
  CO_OK(endpoint);
  if (c.wrong_key) {
    auto other = p2p::SecretKey::generate();
    CO_OK(other);
    addr.id = other->public_id();
  }
  auto conn = co_await endpoint->dial(std::move(addr), c.alpn);
  EXPECT_FALSE(conn) << "the handshake went through";
  co_await endpoint->close();
}

TEST_P(RefusedHandshake, IsLoggedWithThePeerAndTheReason) {
  const auto& c = GetParam();
  run([&](asio::any_io_executor ex) { return dial_refused(ex, addr, c); }, kHostBound);
  auto line = host->wait_line("warn: handshake with 127.0.0.1:", 10s);
  ASSERT_TRUE(line) << host->all_output();
  EXPECT_NE(line->find(c.reason_part), std::string::npos) << *line;
  EXPECT_EQ(line->find(payload.node), std::string::npos) << *line;
  EXPECT_FALSE(host->wait_line(": connected", 1ms)) << "a refused handshake became a connection";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedHandshake,
    ::testing::Values(HandshakeCase{"WrongKeyPinned", true, std::string(proto::kLinkAlpn),
                                    "tls alert"},
                      HandshakeCase{"UnknownProtocol", false, "other/0",
                                    "tls handshake failed: no application protocol"}),
    [](const auto& info) { return info.param.name; });

// Where `run --bind` puts the endpoint; a malformed address is a usage error.
struct BindCase {
  std::string bind;
  std::string address;  // the beacon's one address without its port; empty: refused
  friend void PrintTo(const BindCase& c, std::ostream* os) { *os << c.bind; }
};

class BindOption : public ::testing::TestWithParam<BindCase> {};

TEST_P(BindOption, BindsWhereAskedOrRefuses) {
  ScopedDir scratch{"bind"};
  HostProcess host(scratch.path / "state", scratch.path, {"--bind", GetParam().bind});
  if (GetParam().address.empty()) {
    auto status = host.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 2);
    EXPECT_TRUE(host.wait_line("--bind", 5s));
    return;
  }
  auto beacon = host.wait_beacon();
  ASSERT_TRUE(beacon) << host.all_output();
  ASSERT_EQ(beacon->addrs.size(), 1u);
  EXPECT_EQ(beacon->addrs[0].address().to_string(), GetParam().address);
  EXPECT_NE(beacon->addrs[0].port(), 0);
}

INSTANTIATE_TEST_SUITE_P(Addresses, BindOption,
                         ::testing::Values(BindCase{"127.0.0.1", "127.0.0.1"},
                                           BindCase{"127.0.0.1:0", "127.0.0.1"},
                                           BindCase{"[::1]:0", "::1"}, BindCase{"::1", "::1"},
                                           BindCase{"localhost", ""},
                                           BindCase{"127.0.0.1:70000", ""}, BindCase{"[::1]", ""}));

// Binds a UDP socket to 127.0.0.1:`port`, trying again while the port is
// taken, for at most five seconds. A killed host's port is not free the
// moment the host is reaped: a child it was forking at the time holds a copy
// of the host's socket until that child has run its program or died.
std::optional<asio::ip::udp::socket> bind_when_free(asio::io_context& io, std::uint16_t port) {
  const asio::ip::udp::endpoint where(asio::ip::make_address("127.0.0.1"), port);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    asio::ip::udp::socket socket(io, where.protocol());
    boost::system::error_code ec;
    socket.bind(where, ec);
    if (!ec) return socket;
    if (ec != asio::error::address_in_use || std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// Without --bind a run comes back on the port of the last run from the same
// state directory, so a phone's saved address survives a restart; when that
// port is taken, it serves on a free one.
TEST(LastPort, RunWithoutBindComesBackOnItsPortWhenFree) {
  ScopedDir scratch{"last-port"};
  const auto state = scratch.path / "state";
  std::uint16_t first_port = 0;
  {
    HostProcess host(state, scratch.path);
    auto beacon = host.wait_beacon();
    ASSERT_TRUE(beacon && beacon->addrs.size() == 1u) << host.all_output();
    first_port = beacon->addrs[0].port();
  }
  asio::io_context io;
  ASSERT_TRUE(bind_when_free(io, first_port)) << "port " << first_port << " stayed taken";
  {
    HostProcess host(state, scratch.path);
    auto beacon = host.wait_beacon();
    ASSERT_TRUE(beacon && beacon->addrs.size() == 1u) << host.all_output();
    EXPECT_EQ(beacon->addrs[0].port(), first_port);
  }
  // Something else holds the port now.
  const auto holder = bind_when_free(io, first_port);
  ASSERT_TRUE(holder) << "port " << first_port << " stayed taken";
  HostProcess host(state, scratch.path);
  auto beacon = host.wait_beacon();
  ASSERT_TRUE(beacon && beacon->addrs.size() == 1u) << host.all_output();
  EXPECT_NE(beacon->addrs[0].port(), first_port);
  EXPECT_TRUE(host.wait_line("is taken: serving on a free one", 5s)) << host.all_output();
}

}  // namespace
}  // namespace kiv_host_test
