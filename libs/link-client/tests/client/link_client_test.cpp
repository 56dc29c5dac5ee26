// LinkClient against a scripted host on the real endpoint layer (loopback).

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>

#include "devlink/client/link_client.hpp"
#include "devlink/proto/frame.hpp"
#include "devlink/testing/run.hpp"
#include "devlink/testing/timers.hpp"
#include "scripted_host.hpp"

namespace devlink::client {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using devlink::testing::run;
using testing::Exchange;
using testing::ScriptedHost;

std::string be32(std::uint32_t n) {
  const auto prefix = proto::length_prefix(n);
  return std::string(prefix.begin(), prefix.end());
}

std::string frame_of(const proto::Response& response) {
  return proto::frame_bytes(proto::encode(response));
}

const std::string kToken = "tok";

Awaitable<LinkClient> connected(const ScriptedHost& host, std::string token) {
  p2p::AddressRecord address = host.address();
  auto client = co_await LinkClient::connect(std::move(address), token);
  EXPECT_TRUE(client) << (client ? "" : client.error().text);
  co_return std::move(client).value();
}

// ---------------------------------------------------------------------------
// Failure texts and codes of one exchange, by what the host answers.

struct ExchangeCase {
  const char* name;
  testing::Script (*script)();
  std::string expected_error;
  link_errc expected_code;
  friend void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }
};

class PingFailure : public ::testing::TestWithParam<ExchangeCase> {};

Awaitable<void> ping_fails_with(ExchangeCase c) {
  testing::Script script = c.script();
  auto host = co_await ScriptedHost::start(std::move(script));
  auto client = co_await connected(host, kToken);
  auto pinged = co_await client.ping();
  EXPECT_FALSE(pinged);
  if (!pinged) {
    EXPECT_EQ(pinged.error().text, c.expected_error);
    EXPECT_EQ(pinged.error().code, c.expected_code) << pinged.error().code.message();
  }
  co_await std::move(client).close();
  co_await host.stop();
}

TEST_P(PingFailure, HasTheExactTextAndItsCode) {
  const ExchangeCase c = GetParam();
  run(ping_fails_with(c));
}

INSTANTIATE_TEST_SUITE_P(
    Exchanges, PingFailure,
    ::testing::Values(
        ExchangeCase{"host_refuses_the_token",
                     [] { return testing::respond(proto::Error{"unauthorized"}); }, "unauthorized",
                     link_errc::unauthorized},
        ExchangeCase{"host_error_with_empty_message",
                     [] { return testing::respond(proto::Error{""}); }, "", link_errc::host_error},
        ExchangeCase{"answer_of_another_kind",
                     [] {
                       return testing::respond(proto::SendResult{"queued", true});
                     },
                     R"(unexpected response: SendResult { outcome: "queued", success: true })",
                     link_errc::unexpected_answer},
        ExchangeCase{"oversized_length_prefix",
                     [] { return testing::respond_bytes(be32(proto::kMaxFrameLen + 1) + "{}"); },
                     "read response: frame too large", link_errc::malformed_answer},
        ExchangeCase{"finish_without_a_frame", [] { return testing::finish_without_answer(); },
                     "read response: unexpected end of stream", link_errc::answer_cut},
        ExchangeCase{"partial_frame",
                     [] { return testing::respond_bytes(be32(17) + R"({"result")"); },
                     "read response: unexpected end of stream", link_errc::answer_cut},
        ExchangeCase{"undecodable_frame", [] { return testing::respond_bytes(be32(2) + "{}"); },
                     "read response: missing field `result`", link_errc::malformed_answer}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Each typed operation accepts its kind and maps it to its result.

Awaitable<void> typed_operations() {
  testing::Script script = testing::respond(proto::Paired{"mobile-gw", "1.0"});
  auto host = co_await ScriptedHost::start(std::move(script));
  auto client = co_await connected(host, kToken);

  auto paired = co_await client.pair("int-phone");
  EXPECT_TRUE(paired && *paired == (PairInfo{"mobile-gw", "1.0"}));

  host.set_script(testing::respond(proto::Endpoints{R"({"subnets":[]})"}));
  auto listing = co_await client.list_endpoints();
  EXPECT_TRUE(listing && *listing == R"({"subnets":[]})");

  host.set_script(testing::respond(proto::SendResult{"queued", false}));
  auto receipt = co_await client.send("star-1", "me", "{}", "hi");
  EXPECT_TRUE(receipt && *receipt == (SendReceipt{"queued", false}));  // judging it is the caller's

  host.set_script(testing::respond(proto::Digest{R"({"turns":[]})"}));
  auto snapshot = co_await client.digest_snapshot("star-1", std::nullopt);
  EXPECT_TRUE(snapshot && *snapshot == R"({"turns":[]})");
  auto resync = co_await client.digest_snapshot("star-1", 99);
  EXPECT_TRUE(resync);

  const proto::HistoryEntry entry{"u-1", 5, proto::Direction::Out, "me", "hi", "{}"};
  host.set_script(testing::respond(proto::History{{entry}}));
  auto history = co_await client.history_fetch("star-1", 0);
  EXPECT_TRUE(history && *history == std::vector{entry});

  const proto::EndpointHistory star{"star-1", {entry}};
  host.set_script(testing::respond(proto::AllHistory{{star}}));
  auto all = co_await client.history_fetch_all(3);
  EXPECT_TRUE(all && *all == std::vector{star});

  host.set_script(testing::respond(proto::Drained{}));
  auto drained = co_await client.spool_drain("int-phone");
  EXPECT_TRUE(drained && drained->empty());  // nothing spooled is not a failure

  host.set_script(testing::respond(proto::Pong{}));
  auto wrong = co_await client.pair("int-phone");
  EXPECT_TRUE(!wrong && wrong.error().text == "unexpected response: Pong");

  // The requests went out exactly as encoded: no "after" without a cursor.
  const auto& sent = host.log().requests;
  EXPECT_EQ(sent.at(0), R"({"rpc":"pair","token":"tok","device":"int-phone"})");
  EXPECT_EQ(sent.at(3), R"({"rpc":"digest-snapshot","token":"tok","endpoint":"star-1"})");
  EXPECT_EQ(sent.at(4),
            R"({"rpc":"digest-snapshot","token":"tok","endpoint":"star-1","after":99})");
  EXPECT_EQ(sent.at(5), R"({"rpc":"history-fetch","token":"tok","endpoint":"star-1","limit":0})");
  EXPECT_EQ(sent.at(6), R"({"rpc":"history-fetch-all","token":"tok","limit":3})");

  co_await std::move(client).close();
  co_await host.stop();
}

TEST(LinkClient, TypedOperationsSendTheirRequestAndAcceptTheirKind) {
  run(typed_operations());
}

// ---------------------------------------------------------------------------

Awaitable<void> oversized_answer_then_next_call() {
  testing::Script script = testing::respond_bytes(be32(proto::kMaxFrameLen + 1));
  auto host = co_await ScriptedHost::start(std::move(script));
  auto client = co_await connected(host, kToken);
  auto first = co_await client.ping();
  EXPECT_TRUE(!first && first.error().text == "read response: frame too large");
  host.set_script(testing::respond(proto::Pong{}));
  auto second = co_await client.ping();
  EXPECT_TRUE(second) << (second ? "" : second.error().text);
  co_await std::move(client).close();
  co_await host.stop();
}

TEST(LinkClient, ConnectionStaysUsableAfterAFailedExchange) {
  run(oversized_answer_then_next_call());
}

Awaitable<void> oversized_request() {
  testing::Script script = testing::respond(proto::SendResult{"queued", true});
  auto host = co_await ScriptedHost::start(std::move(script));
  auto client = co_await connected(host, kToken);
  const std::string huge_body(proto::kMaxFrameLen, 'x');
  auto sent = co_await client.send("star-1", "me", "{}", huge_body);
  EXPECT_TRUE(!sent && sent.error().text == "write request: frame too large");
  auto after = co_await client.send("star-1", "me", "{}", "small");
  EXPECT_TRUE(after);
  EXPECT_EQ(host.log().requests.size(), 1u);  // only the second request arrived
  co_await std::move(client).close();
  co_await host.stop();
}

TEST(LinkClient, RequestOverTheLimitIsNotWritten) {
  run(oversized_request());
}

// call_raw puts its bytes on the stream unchanged, however little they look
// like a request, and takes the answer as call does.
Awaitable<void> raw_bytes_go_out_unchanged() {
  testing::Script script = testing::respond(proto::Error{"undecodable request"});
  auto host = co_await ScriptedHost::start(std::move(script));
  auto client = co_await connected(host, kToken);
  const std::string payload = R"({"rpc":"frobnicate")";
  const std::string bytes = proto::frame_bytes(payload);
  auto refused = co_await client.call_raw(bytes);
  EXPECT_TRUE(!refused &&
              refused.error() == LinkError("undecodable request", link_errc::host_error));
  host.set_script(testing::respond(proto::Pong{}));
  auto answered = co_await client.call_raw(bytes);
  EXPECT_TRUE(answered && *answered == proto::Response{proto::Pong{}});
  EXPECT_EQ(host.log().requests, (std::vector<std::string>{payload, payload}));
  co_await std::move(client).close();
  co_await host.stop();
}

TEST(LinkClient, CallRawSendsItsBytesUnchanged) {
  run(raw_bytes_go_out_unchanged());
}

// Answers each request with a response naming its kind, the first one late,
// so the two answers cross.
Awaitable<void> answer_by_kind(Exchange exchange) {
  auto request = proto::decode_request(exchange.request);
  if (!request) co_return;
  const bool listing = std::holds_alternative<proto::ListEndpoints>(*request);
  if (listing) co_await devlink::testing::pause(50ms);
  const proto::Response response =
      listing ? proto::Response{proto::Endpoints{"L"}} : proto::Response{proto::Digest{"D"}};
  (void)co_await proto::write_frame(exchange.stream.send, response);
  (void)co_await exchange.stream.send.finish();
}

Awaitable<void> concurrent_calls() {
  testing::Script script = answer_by_kind;
  auto host = co_await ScriptedHost::start(std::move(script));
  auto client = co_await connected(host, kToken);
  auto [listing, digest] =
      co_await (client.list_endpoints() && client.digest_snapshot("star-1", std::nullopt));
  EXPECT_TRUE(listing && *listing == "L");
  EXPECT_TRUE(digest && *digest == "D");
  co_await std::move(client).close();
  co_await host.stop();
}

TEST(LinkClient, ConcurrentCallsEachGetTheirOwnAnswer) {
  run(concurrent_calls());
}

Awaitable<void> unanswered_call_is_bounded_by_the_caller() {
  testing::Script script = testing::never_answer();
  auto host = co_await ScriptedHost::start(std::move(script));
  auto client = co_await connected(host, kToken);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 200ms);
  auto raced = co_await (client.ping() || timer.async_wait(boost::asio::use_awaitable));
  EXPECT_EQ(raced.index(), 1u);  // the timer won; the client set no limit of its own
  co_await std::move(client).close();
  co_await host.stop();
}

TEST(LinkClient, UnansweredCallWaitsUntilTheCallerGivesUp) {
  run(unanswered_call_is_bounded_by_the_caller());
}

Awaitable<void> close_says_bye() {
  testing::Script script = testing::respond(proto::Error{"unauthorized"});
  auto host = co_await ScriptedHost::start(std::move(script));
  const std::string empty_token;
  auto client = co_await connected(host, empty_token);
  auto pinged = co_await client.ping();  // failed operations do not stop an orderly close
  EXPECT_FALSE(pinged);
  EXPECT_EQ(host.log().requests.at(0), R"({"rpc":"ping","token":""})");
  co_await std::move(client).close();
  // The host learns of the close on its own task: wait for it, bounded.
  const std::function<bool()> host_saw_close = [&host] { return !host.log().closes.empty(); };
  const bool closed = co_await devlink::testing::wait_until(host_saw_close);
  EXPECT_TRUE(closed) << "the host did not see the close within 10 s";
  EXPECT_EQ(host.log().closes.size(), 1u);
  if (!host.log().closes.empty()) {
    const p2p::CloseInfo& info = host.log().closes.front();
    EXPECT_EQ(info.origin, p2p::CloseInfo::Origin::Peer);
    EXPECT_TRUE(info.application);
    EXPECT_EQ(info.code, 0u);
    EXPECT_EQ(info.reason, "bye");
  }
  co_await host.stop();
}

TEST(LinkClient, CloseEndsTheConnectionWithCodeZeroAndBye) {
  run(close_says_bye());
}

Awaitable<void> dial_nothing() {
  testing::Script script = testing::respond(proto::Pong{});
  auto host = co_await ScriptedHost::start(std::move(script));
  p2p::AddressRecord nowhere = host.address();
  {
    // A port that was just free: nothing listens there.
    boost::asio::ip::udp::socket probe(
        co_await boost::asio::this_coro::executor,
        boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    nowhere.addrs = {probe.local_endpoint()};
  }
  auto client = co_await LinkClient::connect(nowhere, kToken);
  EXPECT_FALSE(client);
  if (!client) {
    EXPECT_EQ(client.error().text.rfind("dial host: ", 0), 0u) << client.error().text;
  }
  // The same failure, with the endpoint layer's code beside the same text.
  auto with_cause = co_await LinkClient::connect_with_cause(std::move(nowhere), kToken);
  EXPECT_FALSE(with_cause);
  if (!with_cause && !client) {
    EXPECT_EQ(with_cause.error().error, client.error());
    EXPECT_TRUE(with_cause.error().cause.category() == p2p::p2p_category())
        << with_cause.error().cause.message();
#ifdef __linux__
    // The kernel tells of the closed port at once (ICMP port unreachable).
    EXPECT_EQ(with_cause.error().cause, make_error_code(p2p::errc::connection_refused))
        << with_cause.error().cause.message();
#endif
  }
  co_await host.stop();
}

TEST(LinkClient, DialWhereNothingListensFailsWithDialHost) {
  run(dial_nothing());
}

// ---------------------------------------------------------------------------
// The follow stream.

struct FollowCase {
  const char* name;
  std::vector<std::string> frames;  // raw bytes the host sends, in order
  bool finish;                      // whether the host then ends the stream
  // Expected outcome of successive next_delta calls: a delta text, "<none>"
  // for the end of the stream, or "error:" + the failure text.
  std::vector<std::string> outcomes;
  friend void PrintTo(const FollowCase& c, std::ostream* os) { *os << c.name; }
};

class Follow : public ::testing::TestWithParam<FollowCase> {};

Awaitable<void> follow_case(FollowCase c) {
  testing::Script script = testing::respond_run(c.frames, c.finish);
  auto host = co_await ScriptedHost::start(std::move(script));
  auto client = co_await connected(host, kToken);
  auto follow = co_await client.digest_follow("star-1");
  EXPECT_TRUE(follow);
  if (follow) {
    for (const std::string& expected : c.outcomes) {
      auto got = co_await follow->next_delta();
      const std::string outcome = !got ? "error:" + got.error().text : (*got ? **got : "<none>");
      EXPECT_EQ(outcome, expected);
    }
  }
  EXPECT_EQ(host.log().requests.at(0),
            R"({"rpc":"digest-follow","token":"tok","endpoint":"star-1"})");
  co_await std::move(client).close();
  co_await host.stop();
}

TEST_P(Follow, YieldsWhatTheHostSent) {
  const FollowCase c = GetParam();
  run(follow_case(c));
}

// The delta text whose response frame carries exactly kMaxFrameLen bytes.
std::string largest_delta_text() {
  const std::size_t overhead = proto::encode(proto::Response{proto::DigestDelta{""}}).size();
  return std::string(proto::kMaxFrameLen - overhead, 'd');
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Follow,
    ::testing::Values(
        FollowCase{"two_deltas_in_order",
                   {frame_of(proto::DigestDelta{"one"}), frame_of(proto::DigestDelta{"two"})},
                   false,
                   {"one", "two"}},
        FollowCase{"delta_that_is_not_json_is_still_yielded",
                   {frame_of(proto::DigestDelta{"not json"})},
                   false,
                   {"not json"}},
        FollowCase{"error_response",
                   {frame_of(proto::Error{"no such endpoint"})},
                   false,
                   {"error:no such endpoint"}},
        FollowCase{"pong_response",
                   {frame_of(proto::Pong{})},
                   false,
                   {"error:unexpected frame on follow stream: Pong"}},
        FollowCase{"clean_end_after_a_frame",
                   {frame_of(proto::DigestDelta{"one"})},
                   true,
                   {"one", "<none>"}},
        FollowCase{
            "end_inside_a_frame", {be32(40) + R"({"result":"digest-delta")"}, true, {"<none>"}},
        FollowCase{"oversized_prefix",
                   {be32(proto::kMaxFrameLen + 1)},
                   false,
                   {"error:read delta: frame too large"}},
        FollowCase{"largest_frame_is_read",
                   {frame_of(proto::DigestDelta{largest_delta_text()})},
                   true,
                   {largest_delta_text(), "<none>"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace devlink::client
