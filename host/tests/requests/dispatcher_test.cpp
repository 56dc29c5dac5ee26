// Request dispatch against the real stub: every kind, the token check before
// anything else, the controlled program's failures as Error answers, the
// history a send leaves, and drains cut to what fits one frame.

#ifndef _WIN32
#include <unistd.h>
#endif

#include <fstream>
#include <functional>
#include <memory>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "devlink/proto/frame.hpp"
#include "devlink/proto/json.hpp"
#include "devlink/proto/render.hpp"
#include "devlink/testing/run.hpp"
#include "harness/test_dir.hpp"
#include "requests/dispatcher.hpp"
#include "requests/one_shot.hpp"
#include "state/sql_connection.hpp"
#include "state/tokens.hpp"

namespace kiv_host {
namespace {

namespace proto = devlink::proto;
using kiv_host_test::ScopedDir;

const std::string kPayload =
    R"({"origin":"voice","captured":"2026-07-06T09:00:00Z","msg-id":"u-1"})";
const std::string kListing =
    R"({"subnets":[{"id":"subnet-a","endpoints":[{"id":"star-1","kind":"agent"}]}]})";

// A response writer with no link under it: keeps what the handler sends. An
// answer counts as delivered once `on_delivery` has run, unless
// `undelivered` says why it was not.
class RecordingWriter final : public ResponseWriter {
 public:
  const std::string& peer() const override { return peer_; }
  devlink::Awaitable<bool> respond(const proto::Response& response) override {
    responses.push_back(response);
    co_return true;
  }
  devlink::Awaitable<devlink::IoResult> write(const proto::Response& response) override {
    responses.push_back(response);
    co_return devlink::IoResult{};
  }
  devlink::Awaitable<void> finish() override { co_return; }
  devlink::Awaitable<std::optional<std::string>> delivered() override {
    if (on_delivery) co_await on_delivery();
    co_return undelivered;
  }
  devlink::Awaitable<FollowerEnd> follower_gone() override { co_return FollowerEnd::Peer; }
  FollowSlot take_follow_slot() override { return FollowSlot(budget_); }
  std::size_t follow_limit() const override { return budget_->max_follows; }

  std::vector<proto::Response> responses;
  std::function<devlink::Awaitable<void>()> on_delivery;
  std::optional<std::string> undelivered;

 private:
  std::string peer_ = "test-peer";
  std::shared_ptr<ConnectionBudget> budget_ =
      std::make_shared<ConnectionBudget>(ConnectionBudget{1'048'576, 1});
};

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = StateStore::open(dir.path / "host.db");
    ASSERT_TRUE(s) << s.error();
    store = std::move(s).value();
    token = *generate_token();
    ASSERT_TRUE(store->add_token(hash_token(token), 1));
    tokens.emplace(*store);
    ASSERT_TRUE(tokens->load());
  }

  Dispatcher dispatcher_for(const KivProgram& program) {
    return Dispatcher(HostInfo{"mobile-gw", "9.9.9"}, *store, *tokens, program, pool);
  }
  // The one answer, as delivered: a drain's events leave the spool.
  proto::Response ask(proto::Request request, const KivProgram& program) {
    Dispatcher dispatcher = dispatcher_for(program);
    RecordingWriter writer;
    devlink::testing::run(dispatcher.handle(std::move(request), writer),
                          {.limit = std::chrono::seconds(30)});
    EXPECT_EQ(writer.responses.size(), 1u);
    if (writer.responses.empty()) return proto::Error{"no answer"};
    return writer.responses.back();
  }
  proto::Response ask(proto::Request request) { return ask(std::move(request), kiv); }

  std::vector<proto::HistoryEntry> history(const std::string& endpoint) {
    auto h = store->history(endpoint, 0);
    EXPECT_TRUE(h);
    return h ? *h : std::vector<proto::HistoryEntry>{};
  }

  ScopedDir dir{"dispatch"};
  std::unique_ptr<StateStore> store;
  std::optional<TokenRegistry> tokens;
  KivProgram kiv{STUB_KIV_PATH};
  boost::asio::thread_pool pool{2};
  std::string token;
};

#define EXPECT_RESPONSE(actual, expected) \
  EXPECT_EQ(actual, proto::Response(expected)) << proto::render(actual)

TEST_F(DispatcherTest, EveryKindRefusesAnUnknownTokenBeforeDoingAnything) {
  const std::string bad = "bad-pairing";
  const std::vector<proto::Request> requests = {
      proto::Pair{bad, "int-phone"},
      proto::Ping{bad},
      proto::ListEndpoints{bad},
      proto::Send{bad, "star-1", "mobile-gw", kPayload, "transcript text"},
      proto::DigestSnapshot{bad, "star-1", std::nullopt},
      proto::DigestFollow{bad, "star-1"},
      proto::HistoryFetch{bad, "star-1", 0},
      proto::HistoryFetchAll{bad, 0},
      proto::SpoolDrain{bad, "int-phone"},
      proto::Ping{""},
      proto::Ping{token + " "},
  };
  const proto::SpoolEntry spooled{"in-1", 1, "a", "msg", "b", std::nullopt};
  ASSERT_TRUE(store->spool("int-phone", spooled));
  for (const auto& r : requests) EXPECT_RESPONSE(ask(r), proto::Error{"unauthorized"});
  EXPECT_TRUE(history("star-1").empty()) << "a refused send went out";
  EXPECT_TRUE(store->devices()->empty()) << "a refused pair was recorded";
  EXPECT_RESPONSE(ask(proto::SpoolDrain{token, "int-phone"}), proto::Drained{{spooled}})
      << "a refused drain took the event";
}

// A token the database cannot be asked about is not called unauthorized: it
// may be a paired phone's, which would take itself for unpaired.
TEST_F(DispatcherTest, ATokenTheDatabaseCannotConfirmGetsADatabaseError) {
  kiv_host_test::exec_sql(dir.path / "host.db", "DROP TABLE tokens");
  EXPECT_RESPONSE(ask(proto::Ping{"not-in-memory"}), proto::Error{"ping: database error"});
  EXPECT_RESPONSE(ask(proto::HistoryFetchAll{"not-in-memory", 0}),
                  proto::Error{"history-fetch-all: database error"});
  EXPECT_RESPONSE(ask(proto::Ping{token}), proto::Pong{}) << "a token in memory needs no database";
}

TEST_F(DispatcherTest, PairPingListSnapshotsAndDrain) {
  EXPECT_RESPONSE(ask(proto::Pair{token, "int-phone"}), (proto::Paired{"mobile-gw", "9.9.9"}));
  EXPECT_EQ(*store->devices(), std::vector<std::string>{"int-phone"});
  EXPECT_RESPONSE(ask(proto::Ping{token}), proto::Pong{});
  EXPECT_RESPONSE(ask(proto::ListEndpoints{token}), proto::Endpoints{kListing});

  auto snapshot = ask(proto::DigestSnapshot{token, "star-1", std::nullopt});
  ASSERT_TRUE(std::holds_alternative<proto::Digest>(snapshot)) << proto::render(snapshot);
  EXPECT_EQ(std::get<proto::Digest>(snapshot).json.find("\"after\""), std::string::npos);
  auto resync = ask(proto::DigestSnapshot{token, "star-1", 99});
  ASSERT_TRUE(std::holds_alternative<proto::Digest>(resync)) << proto::render(resync);
  EXPECT_NE(std::get<proto::Digest>(resync).json.find(R"("after":99,"after_predates_window":true)"),
            std::string::npos);

  const proto::SpoolEntry e{"in-1", 5, "agent-a", "msg", "ping from subnet", std::nullopt};
  ASSERT_TRUE(store->spool("int-phone", e));
  EXPECT_RESPONSE(ask(proto::SpoolDrain{token, "int-phone"}), proto::Drained{{e}});
  EXPECT_RESPONSE(ask(proto::SpoolDrain{token, "int-phone"}), proto::Drained{});
}

// A follow goes to its own handler, which needs one of the connection's
// follow places: with none free it is refused, and nothing else is sent.
TEST_F(DispatcherTest, AFollowWithoutAFreePlaceIsRefused) {
  Dispatcher dispatcher = dispatcher_for(kiv);
  RecordingWriter writer;
  const FollowSlot taken = writer.take_follow_slot();
  ASSERT_TRUE(taken);
  devlink::testing::run(dispatcher.handle(proto::DigestFollow{token, "star-1"}, writer),
                        {.limit = std::chrono::seconds(30)});
  ASSERT_EQ(writer.responses.size(), 1u);
  EXPECT_RESPONSE(writer.responses[0],
                  proto::Error{"digest-follow: too many follows on this connection (limit 1)"});
}

TEST_F(DispatcherTest, SendIsQueuedAndRecordedOnceWithItsPayload) {
  auto answer = ask(proto::Send{token, "star-1", "mobile-gw", kPayload, "transcript text"});
  EXPECT_RESPONSE(answer, (proto::SendResult{"queued", true}));
  auto h = history("star-1");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].msg_id, std::optional<std::string>("u-1"));
  EXPECT_EQ(h[0].body, "transcript text");
  EXPECT_EQ(h[0].json, std::optional<std::string>(kPayload));
  EXPECT_EQ(h[0].from, "mobile-gw");
  EXPECT_EQ(h[0].dir, proto::Direction::Out);
  EXPECT_GT(h[0].ts_ms, 1'600'000'000'000u);

  auto fetched = ask(proto::HistoryFetch{token, "star-1", 0});
  EXPECT_RESPONSE(fetched, proto::History{h});
  EXPECT_RESPONSE(ask(proto::HistoryFetchAll{token, 0}),
                  (proto::AllHistory{{proto::EndpointHistory{"star-1", h}}}));
}

// Texts that look like options or shell syntax reach the program as data.
TEST_F(DispatcherTest, SendTextsAreNeverOptions) {
  const proto::Send tricky{token, "star-1", "--after", "{\"msg-id\":\"-h\"}", "--\n$(id); `id`"};
  EXPECT_RESPONSE(ask(tricky), (proto::SendResult{"queued", true}));
  auto h = history("star-1");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].from, "--after");
  EXPECT_EQ(h[0].body, "--\n$(id); `id`");
  EXPECT_EQ(h[0].msg_id, std::optional<std::string>("-h"));
}

TEST_F(DispatcherTest, ControlledProgramFailuresBecomeErrorsAndRecordNothing) {
  auto send = ask(proto::Send{token, "star-9", "mobile-gw", kPayload, "x"});
  EXPECT_RESPONSE(send, proto::Error{"send: stub-kiv: unknown endpoint \"star-9\""});
  EXPECT_TRUE(history("star-9").empty());
  EXPECT_RESPONSE(ask(proto::DigestSnapshot{token, "nope", 1}),
                  proto::Error{"digest-snapshot: stub-kiv: unknown endpoint \"nope\""});

  // The launcher's reason names the program's path: the peer never sees it.
  const KivProgram missing{"/nonexistent/kiv"};
  EXPECT_RESPONSE(ask(proto::ListEndpoints{token}, missing),
                  proto::Error{"list-endpoints: cannot start the controlled program"});

#ifndef _WIN32
  // A program whose answer to send is not the expected JSON: no history
  // (echo, a POSIX program).
  const KivProgram echo{"/bin/echo"};
  EXPECT_RESPONSE(ask(proto::Send{token, "star-1", "f", kPayload, "b"}, echo),
                  proto::Error{"send: unreadable answer from the controlled program"});
  EXPECT_TRUE(history("star-1").empty());
#endif
}

// Texts the program could not get as they were sent: refused with an Error
// that names the reason (and the limit), nothing runs, nothing is recorded.
struct UnpassableCase {
  std::string name;
  proto::Request request;  // "TOKEN" stands for the issued token
  std::string error;
  friend void PrintTo(const UnpassableCase& c, std::ostream* os) { *os << c.name; }
};

class UnpassableTexts : public DispatcherTest,
                        public ::testing::WithParamInterface<UnpassableCase> {};

const std::string kNul("star-1\0--after 99", 17);
const std::string kNulRefused = "a text holds a NUL character, which cannot be passed on";
const std::string kTooLong(200'000, 'x');

// How the system's limit on a child's arguments refuses kTooLong.
#ifdef _WIN32
const std::string kTooLongRefused =
    "the texts together are longer than the system's command line limit (32767 characters)";
#else
const std::string kTooLongRefused = "a text is longer than the system's argument limit (" +
                                    std::to_string(32 * ::sysconf(_SC_PAGESIZE) - 1) + " bytes)";
#endif

TEST_P(UnpassableTexts, AreRefusedAndNothingRuns) {
  proto::Request request = GetParam().request;
  std::visit([&](auto& r) { r.token = token; }, request);
  EXPECT_RESPONSE(ask(request), proto::Error{GetParam().error});
  EXPECT_TRUE(history("star-1").empty());
  // The check comes before any launch: a missing program is never reached.
  const KivProgram missing{"/nonexistent/kiv"};
  EXPECT_RESPONSE(ask(request, missing), proto::Error{GetParam().error});
}

INSTANTIATE_TEST_SUITE_P(
    Texts, UnpassableTexts,
    ::testing::Values(
        UnpassableCase{"NulInTarget", proto::Send{"", kNul, "f", kPayload, "b"},
                       "send: " + kNulRefused},
        UnpassableCase{"NulInSender", proto::Send{"", "star-1", kNul, kPayload, "b"},
                       "send: " + kNulRefused},
        UnpassableCase{"NulInBody", proto::Send{"", "star-1", "f", kPayload, kNul},
                       "send: " + kNulRefused},
        UnpassableCase{"NulInPayload",
                       proto::Send{"", "star-1", "f", "{\"msg-id\":\"" + kNul + "\"}", "b"},
                       "send: " + kNulRefused},
        UnpassableCase{"NulInSnapshotEndpoint", proto::DigestSnapshot{"", kNul, std::nullopt},
                       "digest-snapshot: " + kNulRefused},
        UnpassableCase{"BodyOverTheArgumentLimit",
                       proto::Send{"", "star-1", "f", kPayload, kTooLong},
                       "send: " + kTooLongRefused}),
    [](const auto& info) { return info.param.name; });

#ifndef _WIN32
// The programs here are shell scripts: POSIX only.
// What the program prints is passed on as valid UTF-8: ill-formed bytes in
// its answer or its failure reason become U+FFFD.
struct RelayCase {
  std::string name;
  std::string script;  // the program's body, a shell script
  proto::Request request;
  proto::Response expected;
  friend void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.name; }
};

class RelayedTexts : public DispatcherTest, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(RelayedTexts, AreValidUtf8) {
  const auto path = dir.path / "program.sh";
  std::ofstream(path) << "#!/bin/sh\n" << GetParam().script << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  const KivProgram program{path.string()};
  proto::Request request = GetParam().request;
  std::visit([&](auto& r) { r.token = token; }, request);
  EXPECT_RESPONSE(ask(request, program), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, RelayedTexts,
    ::testing::Values(
        RelayCase{"Listing", R"(printf '{"subnets":["a\377b"]}\n')", proto::ListEndpoints{""},
                  proto::Endpoints{"{\"subnets\":[\"a\xEF\xBF\xBD"
                                   "b\"]}"}},
        RelayCase{"Snapshot", R"(printf '{"turns":"\300\257"}')",
                  proto::DigestSnapshot{"", "star-1", std::nullopt},
                  proto::Digest{"{\"turns\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}"}},
        RelayCase{
            "FailureReason", R"(printf 'no endpoint \355\240\200 here\n' >&2; exit 1)",
            proto::ListEndpoints{""},
            proto::Error{"list-endpoints: no endpoint \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD here"}}),
    [](const auto& info) { return info.param.name; });
#endif

struct MsgIdCase {
  std::string payload;
  std::optional<std::string> msg_id;
};

class PayloadMsgId : public ::testing::TestWithParam<MsgIdCase> {};

TEST_P(PayloadMsgId, TakenOnlyFromAStringMemberOfAnObject) {
  EXPECT_EQ(payload_msg_id(GetParam().payload), GetParam().msg_id);
}

INSTANTIATE_TEST_SUITE_P(Payloads, PayloadMsgId,
                         ::testing::Values(MsgIdCase{R"({"msg-id":"u-1"})", "u-1"},
                                           MsgIdCase{R"({"msg-id":7})", std::nullopt},
                                           MsgIdCase{R"({"msg_id":"u-1"})", std::nullopt},
                                           MsgIdCase{R"(["msg-id","u-1"])", std::nullopt},
                                           MsgIdCase{R"("msg-id")", std::nullopt},
                                           MsgIdCase{R"({"msg-id":"u-1"} trailing)", std::nullopt},
                                           MsgIdCase{std::string("{\"msg-id\":\"u-1\"}\0x", 18),
                                                     std::nullopt},
                                           MsgIdCase{"", std::nullopt}));

// A drain's answer never exceeds one frame: events are handed out oldest
// first while the encoded answer fits, to the byte; the rest wait for the
// next drain; one that can never fit alone is dropped, not kept forever.
struct FrameCase {
  const char* name;
  int events;                // 1: one event; 2: a small one, then one sized to the limit
  std::ptrdiff_t overshoot;  // encoded answer of all of them minus kMaxFrameLen
  std::size_t first;         // events in the first answer
  std::size_t second;        // events in the next one
};

class DrainFrame : public DispatcherTest, public ::testing::WithParamInterface<FrameCase> {};

std::size_t encoded_size(const proto::Response& r) {
  return proto::encode(r).size();
}

TEST_P(DrainFrame, FitsToTheByte) {
  const FrameCase c = GetParam();
  std::vector<proto::SpoolEntry> events;
  if (c.events == 2)
    events.push_back(proto::SpoolEntry{"small", 1, "agent-a", "msg", std::string(1000, 'a'), "{}"});
  proto::SpoolEntry last{"sized", 2, "agent-a", "msg", "", std::nullopt};
  events.push_back(last);
  // The answer grows by one byte per body byte: size the last body to land
  // `overshoot` bytes beyond the frame limit.
  const auto base = static_cast<std::ptrdiff_t>(encoded_size(proto::Drained{events}));
  const std::ptrdiff_t body = static_cast<std::ptrdiff_t>(proto::kMaxFrameLen) - base + c.overshoot;
  events.back().body.assign(static_cast<std::size_t>(body), 'z');
  ASSERT_EQ(encoded_size(proto::Drained{events}), proto::kMaxFrameLen + c.overshoot);
  for (const auto& e : events) ASSERT_TRUE(store->spool("int-phone", e));

  auto first = ask(proto::SpoolDrain{token, "int-phone"});
  ASSERT_TRUE(std::holds_alternative<proto::Drained>(first)) << proto::render(first).substr(0, 200);
  EXPECT_LE(encoded_size(first), proto::kMaxFrameLen);
  const auto& got = std::get<proto::Drained>(first).entries;
  ASSERT_EQ(got.size(), c.first);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], events[i]);
  auto second = ask(proto::SpoolDrain{token, "int-phone"});
  ASSERT_TRUE(std::holds_alternative<proto::Drained>(second));
  const auto& rest = std::get<proto::Drained>(second).entries;
  ASSERT_EQ(rest.size(), c.second);
  if (c.second == 1) {
    EXPECT_EQ(rest[0], events.back());
  }
  EXPECT_RESPONSE(ask(proto::SpoolDrain{token, "int-phone"}), proto::Drained{});
}

INSTANTIATE_TEST_SUITE_P(Cases, DrainFrame,
                         ::testing::Values(FrameCase{"OneExactlyAFrame", 1, 0, 1, 0},
                                           FrameCase{"OneAByteTooLargeIsDropped", 1, 1, 0, 0},
                                           FrameCase{"TwoExactlyAFrame", 2, 0, 2, 0},
                                           FrameCase{"TwoAByteTooLargeTakeTwoDrains", 2, 1, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Many events beyond one frame come out over several drains, oldest first,
// each once, and a drain while an answer is unacknowledged gets none of it.
TEST_F(DispatcherTest, ASpoolLargerThanAFrameComesOutOverSeveralDrains) {
  std::vector<proto::SpoolEntry> spooled;
  for (int i = 0; i < 12; ++i) {
    spooled.push_back(
        proto::SpoolEntry{"e-" + std::to_string(i), static_cast<std::uint64_t>(i), "agent-a", "msg",
                          std::string(200'000, static_cast<char>('a' + i)), std::nullopt});
    ASSERT_TRUE(store->spool("int-phone", spooled.back()));
  }
  std::vector<proto::SpoolEntry> received;
  Dispatcher dispatcher = dispatcher_for(kiv);
  int drains = 0;
  for (; drains < 20 && received.size() < spooled.size(); ++drains) {
    RecordingWriter writer;
    std::vector<proto::SpoolEntry> got;
    // Unacknowledged: another drain meanwhile hands out none of these (and,
    // not delivered, puts back what it got).
    writer.on_delivery = [&]() -> devlink::Awaitable<void> {
      EXPECT_EQ(writer.responses.size(), 1u);
      if (writer.responses.empty()) co_return;
      const proto::Response& answer = writer.responses.front();
      EXPECT_TRUE(std::holds_alternative<proto::Drained>(answer));
      if (!std::holds_alternative<proto::Drained>(answer)) co_return;
      EXPECT_LE(encoded_size(answer), proto::kMaxFrameLen);
      got = std::get<proto::Drained>(answer).entries;
      EXPECT_FALSE(got.empty());
      RecordingWriter meanwhile;
      meanwhile.undelivered = "not acknowledged";
      proto::Request again = proto::SpoolDrain{token, "int-phone"};
      co_await dispatcher.handle(std::move(again), meanwhile);
      EXPECT_EQ(meanwhile.responses.size(), 1u);
      for (const auto& r : meanwhile.responses) {
        EXPECT_TRUE(std::holds_alternative<proto::Drained>(r));
        if (!std::holds_alternative<proto::Drained>(r)) continue;
        for (const auto& e : std::get<proto::Drained>(r).entries) {
          EXPECT_EQ(std::find(got.begin(), got.end(), e), got.end())
              << "handed out twice: " << *e.msg_id;
        }
      }
    };
    devlink::testing::run(dispatcher.handle(proto::SpoolDrain{token, "int-phone"}, writer),
                          {.limit = std::chrono::seconds(30)});
    ASSERT_FALSE(got.empty());
    received.insert(received.end(), got.begin(), got.end());
  }
  EXPECT_EQ(received, spooled);
  EXPECT_GE(drains, 3);
  EXPECT_RESPONSE(ask(proto::SpoolDrain{token, "int-phone"}), proto::Drained{});
}

// History over one frame: the limits promise all lines (0) or the newest N,
// so an answer that cannot fit is refused with the largest limit that fits,
// and that limit is answered within one frame; one more line is refused.
TEST_F(DispatcherTest, HistoryOverOneFrameIsRefusedWithTheLargestLimitThatFits) {
  for (int i = 0; i < 10; ++i) {
    proto::HistoryEntry e{"m-" + std::to_string(i),      1000u + i,
                          proto::Direction::Out,         "mobile-gw",
                          std::string(130'000, 'a' + i), std::nullopt};
    ASSERT_TRUE(store->append_history("star-1", e));
    if (i < 3) {
      ASSERT_TRUE(store->append_history("star-2", e));
    }
  }
  auto largest = [](const proto::Response& r) -> std::uint32_t {
    const auto* error = std::get_if<proto::Error>(&r);
    if (!error) return 0;
    const std::string mark = "the largest limit that fits is ";
    const auto at = error->message.find(mark);
    return at == std::string::npos ? 0 : std::stoul(error->message.substr(at + mark.size()));
  };
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "history-fetch-all" : "history-fetch");
    auto fetch = [&](std::uint32_t limit) {
      return all ? ask(proto::HistoryFetchAll{token, limit})
                 : ask(proto::HistoryFetch{token, "star-1", limit});
    };
    const proto::Response everything = fetch(0);
    const std::uint32_t k = largest(everything);
    ASSERT_GT(k, 0u) << proto::render(everything).substr(0, 200);
    EXPECT_EQ(std::get<proto::Error>(everything).message,
              std::string(all ? "history-fetch-all" : "history-fetch") +
                  ": the answer does not fit one frame; the largest limit that fits is " +
                  std::to_string(k));
    const proto::Response fits = fetch(k);
    ASSERT_FALSE(std::holds_alternative<proto::Error>(fits)) << proto::render(fits);
    EXPECT_LE(proto::encode(fits).size(), proto::kMaxFrameLen);
    const auto& newest = all ? std::get<proto::AllHistory>(fits).endpoints[0].entries
                             : std::get<proto::History>(fits).entries;
    ASSERT_EQ(newest.size(), k);
    EXPECT_EQ(newest.back().msg_id, "m-9");
    // One line more cannot fit: by the encoder's own count, and by the answer.
    EXPECT_EQ(largest(fetch(k + 1)), k);
  }
}

}  // namespace
}  // namespace kiv_host
