// The scenario's own failure paths: run_requests and run_digest_follow_and_spool
// against a scripted host on the real endpoint layer (loopback) that answers
// like a passing host except for one wrong answer per case. Each case checks
// the exact report, and the test runner bounds it, so a scenario that hangs fails.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "devlink/testing/run.hpp"
#include "devlink/testing/scoped_dir.hpp"
#include "expect.hpp"
#include "scenario.hpp"
#include "scenario_host.hpp"

namespace devlink::check::testing {

using devlink::testing::per_test_path;
using devlink::testing::ScopedDir;

namespace {

using namespace std::chrono_literals;
using client::testing::ScriptedHost;
using devlink::testing::run;

// Handed both to the host as the issued token and to run_requests. The two must match, or the host
// would refuse every request instead of just the deliberate one with the wrong token.
const std::string kToken = "issued-token";
// Shares the string type of a failure report, so it must differ from every text a failed check can
// give. A wrong answer that slips through then shows up as a plain mismatch.
const std::string kPassed = "<the scenario passed>";

// Runs the scenario as the check does, closing on success; yields the report
// of the first failed expectation, or kPassed.
Awaitable<std::string> scenario_report(p2p::AddressRecord address, std::string scratch_dir,
                                       ScenarioLimits limits) {
  // Replaced only in the catch below, so kPassed survives only if both halves and the close ran
  // through.
  std::string report = kPassed;
  try {
    auto requested = run_requests(std::move(address), kToken);
    client::LinkClient link = co_await std::move(requested);
    // The callee is a coroutine that takes the link and the folder by reference, so both must
    // outlive the co_await. The link is a local, and scratch_dir is a by-value parameter kept in
    // this coroutine's own frame.
    auto rest = run_digest_follow_and_spool(link, scratch_dir, limits);
    co_await std::move(rest);
    co_await std::move(link).close();
  } catch (const CheckFailure& failure) {
    // Only a CheckFailure becomes a report. An exception of another type passes through to
    // run_against and skips its remaining steps.
    report = failure.report();
  }
  co_return report;
}

struct Outcome {
  std::string report;
  std::vector<std::string> requests;  // as the host received them
};

// Starts the host, runs the whole scenario against it and writes the results through `outcome`,
// which must therefore stay alive until this coroutine has finished.
Awaitable<void> run_against(ScenarioAnswers answers, ScenarioLimits limits, Outcome& outcome) {
  // Copied first, because the next line moves `answers` away. Host and scenario must use the same
  // folder, or the host would never see the trigger file.
  const std::string scratch_dir = answers.scratch_dir;
  client::testing::Script script = scenario_host(std::move(answers));
  auto host = co_await ScriptedHost::start(std::move(script));
  p2p::AddressRecord address = host.address();
  outcome.report = co_await scenario_report(std::move(address), scratch_dir, limits);
  // Read once the scenario is over, so that its last requests are included, and before the host is
  // stopped.
  outcome.requests = host.log().requests;
  co_await host.stop();
}

// The scenario against `answers`, bounded: a hang fails the test.
Outcome outcome_against(ScenarioAnswers answers, ScenarioLimits limits = {}) {
  Outcome outcome;
  // The coroutine writes to the local `outcome`, so returning it on the next line relies on run()
  // having driven the coroutine to its end.
  run(run_against(answers, limits, outcome));
  return outcome;
}

// The host that answers everything right is passed, and it saw exactly the
// requests a phone sends, in order (the drain holds the event at once, since
// the trigger file is written before the first drain).
TEST(ScenarioAgainstScriptedHost, PassesAgainstAHostThatAnswersRight) {
  // Must outlive outcome_against: the scenario writes the trigger file here and the host reads it.
  const ScopedDir scratch(per_test_path("kiv-check-scratch"));
  // Sets just the first two members. The others keep their defaults, which are the right answers.
  const Outcome outcome = outcome_against(ScenarioAnswers{kToken, scratch.str()});
  EXPECT_EQ(outcome.report, kPassed);
  // The payload as it looks inside the request. It travels as a JSON string, so its quotes arrive
  // escaped; in this raw literal the backslashes are real characters.
  const std::string payload =
      R"({\"origin\":\"voice\",\"captured\":\"2026-07-06T09:00:00Z\",\"msg-id\":\"u-1\"})";
  // Whole texts are compared, so key order and spacing count as well. The first snapshot request
  // has no "after" key at all, while the resync carries 99 as a number. Of the two drains, the
  // first takes the event and the second shows that nothing is left.
  EXPECT_EQ(
      outcome.requests,
      (std::vector<std::string>{
          R"({"rpc":"pair","token":"issued-token","device":"int-phone"})",
          R"({"rpc":"ping","token":"issued-token"})", R"({"rpc":"ping","token":"bad-pairing"})",
          R"({"rpc":"list-endpoints","token":"issued-token"})",
          R"({"rpc":"send","token":"issued-token","target":"star-1","from":"mobile-gw","json_payload":")" +
              payload + R"(","body":"transcript text"})",
          R"({"rpc":"history-fetch","token":"issued-token","endpoint":"star-1","limit":0})",
          R"({"rpc":"digest-snapshot","token":"issued-token","endpoint":"star-1"})",
          R"({"rpc":"digest-snapshot","token":"issued-token","endpoint":"star-1","after":99})",
          R"({"rpc":"digest-follow","token":"issued-token","endpoint":"star-1"})",
          R"({"rpc":"spool-drain","token":"issued-token","device":"int-phone"})",
          R"({"rpc":"spool-drain","token":"issued-token","device":"int-phone"})"}));
}

// ---------------------------------------------------------------------------
// One wrong answer per case.

struct WrongAnswer {
  // Becomes part of the GoogleTest test name, so it must be unique in the table and use only
  // letters, digits and underscores.
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*change)(ScenarioAnswers&);
  std::string report;
  ScenarioLimits limits = {};  // the check's own, unless the case waits for a limit
  // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
  // raw bytes of the struct.
  friend void PrintTo(const WrongAnswer& c, std::ostream* os) { *os << c.name; }
};

// Limits short enough for a test, for the cases where nothing legitimate races them.
constexpr ScenarioLimits kSilentDelta{200ms, 30s, 200ms};
// The values are delta, event and drain_pause, in that order. The deltas do arrive here, so they
// keep 30 s. Empty drains repeat with 20 ms pauses until 300 ms have passed, which allows about 15
// pauses.
constexpr ScenarioLimits kEmptySpool{30s, 300ms, 20ms};

// Returns a copy of the default event; a reference would dangle, since the ScenarioAnswers it
// comes from is a temporary.
proto::SpoolEntry the_event() {
  return ScenarioAnswers{}.event.front();
}

class WrongAnswerIsReported : public ::testing::TestWithParam<WrongAnswer> {};

// The change is applied after the token and folder are set, on top of right answers, so the case
// differs from the passing run only in what `change` touches.
TEST_P(WrongAnswerIsReported, WithItsExactText) {
  const WrongAnswer& c = GetParam();
  const ScopedDir scratch(per_test_path("kiv-check-scratch"));
  ScenarioAnswers answers{kToken, scratch.str()};
  c.change(answers);
  EXPECT_EQ(outcome_against(std::move(answers), c.limits).report, c.report);
}

// The scenario stops at its first failed check, so a case reaches its own check only if the
// earlier steps still pass. A new case should leave the answers before its target right.
INSTANTIATE_TEST_SUITE_P(
    Scenario, WrongAnswerIsReported,
    ::testing::Values(
        // Pairing, the refused token, listing, send, history.
        WrongAnswer{
            "pair_names_another_gateway",
            [](ScenarioAnswers& a) {
              a.pair = proto::Paired{"other-gw", "0.1.0"};
            },
            "assertion `left == right` failed\n  left: \"other-gw\"\n right: \"mobile-gw\""},
        WrongAnswer{"pair_without_a_host_version",
                    [](ScenarioAnswers& a) {
                      // The name stays right, so the endpoint check passes and the version check
                      // is reached. expect_true reports the condition's text, not values.
                      a.pair = proto::Paired{"mobile-gw", ""};
                    },
                    "!info.host_version.empty()"},
        WrongAnswer{"wrong_token_is_answered_with_success",
                    [](ScenarioAnswers& a) { a.refusal = proto::Pong{}; },
                    "expected the ping with a wrong token to fail, but it succeeded"},
        WrongAnswer{
            "wrong_token_is_refused_with_another_text",
            [](ScenarioAnswers& a) { a.refusal = proto::Error{"Unauthorized"}; },
            "assertion `left == right` failed\n  left: \"Unauthorized\"\n right: \"unauthorized\""},
        WrongAnswer{"listing_with_a_blank_after_the_colon",
                    [](ScenarioAnswers& a) {
                      // The same JSON value, but the scenario searches for "id":"star-1" without a
                      // blank, so the search misses it.
                      a.listing = proto::Endpoints{R"({"subnets":[{"id": "star-1"}]})"};
                    },
                    R"(listing is the JSON passthrough: {"subnets":[{"id": "star-1"}]})"},
        WrongAnswer{"send_refused",
                    [](ScenarioAnswers& a) { a.send = proto::Error{"kiv is not running"}; },
                    "send: kiv is not running"},
        WrongAnswer{"queued_but_not_success",
                    [](ScenarioAnswers& a) {
                      // The outcome text is right and passes its check, which leaves the success
                      // flag as the only thing wrong.
                      a.send = proto::SendResult{"queued", false};
                    },
                    "QUEUED is success \u2014 never re-sent"},
        WrongAnswer{
            "history_entry_without_its_payload",
            [](ScenarioAnswers& a) { std::get<proto::History>(a.history).entries[0].json.reset(); },
            "assertion `left == right` failed\n  left: None\n right: "
            R"(Some("{\"origin\":\"voice\",\"captured\":\"2026-07-06T09:00:00Z\",\"msg-id\":\"u-1\"}"))"},
        WrongAnswer{"history_with_a_second_entry",
                    [](ScenarioAnswers& a) {
                      auto& entries = std::get<proto::History>(a.history).entries;
                      // Appending an element of the same vector is allowed even if it reallocates.
                      // The size check fails before the entry's fields are compared.
                      entries.push_back(entries[0]);
                    },
                    "assertion `left == right` failed\n  left: 2\n right: 1"},
        // Snapshots.
        WrongAnswer{"snapshot_cursor_is_not_2",
                    [](ScenarioAnswers& a) {
                      // With a single turn numbered 1 the cursor becomes 1. The default turns 1
                      // and 2 give the expected 2.
                      a.snapshot = proto::Digest{R"({"turns":[{"input_seq":1}]})"};
                    },
                    "assertion `left == right` failed\n  left: Some(1)\n right: Some(2)"},
        WrongAnswer{
            "resync_after_written_as_a_float",
            [](ScenarioAnswers& a) {
              // nlohmann treats 99.0 and 99 as equal, so it is the is_number_integer() test that
              // catches this one.
              a.resync = proto::Digest{R"({"after":99.0,"after_predates_window":true,"turns":[]})"};
            },
            "assertion `left == right` failed: the seq cursor must reach kiv as --after 99\n"
            "  left: 99.0\n right: 99"},
        WrongAnswer{
            "resync_after_written_as_a_text",
            [](ScenarioAnswers& a) {
              // dump() keeps the quotes around a string, which is how the report tells "99" from
              // 99.
              a.resync = proto::Digest{R"({"after":"99","after_predates_window":true,"turns":[]})"};
            },
            "assertion `left == right` failed: the seq cursor must reach kiv as --after 99\n"
            "  left: \"99\"\n right: 99"},
        WrongAnswer{
            "resync_without_after",
            [](ScenarioAnswers& a) {
              // The scenario's member() yields a null value for a missing key instead of throwing,
              // hence "left: null".
              a.resync = proto::Digest{R"({"after_predates_window":true,"turns":[]})"};
            },
            "assertion `left == right` failed: the seq cursor must reach kiv as --after 99\n"
            "  left: null\n right: 99"},
        // The follow stream.
        WrongAnswer{"follow_ends_after_one_delta",
                    [](ScenarioAnswers& a) {
                      // Both changes are needed. With the stream held open after one delta, the
                      // second read would run into the time limit and give the deadline report
                      // instead.
                      a.follow.pop_back();
                      a.follow_ends = true;
                    },
                    "stream still open"},
        WrongAnswer{"follow_answered_with_an_error",
                    [](ScenarioAnswers& a) { a.follow = {proto::Error{"no such endpoint"}}; },
                    "follow stream healthy: no such endpoint"},
        WrongAnswer{"follow_stays_silent", [](ScenarioAnswers& a) { a.follow.clear(); },
                    "delta within 30s: deadline has elapsed", kSilentDelta},
        WrongAnswer{"follow_second_delta_from_beyond_the_held_turns",
                    [](ScenarioAnswers& a) {
                      // The live copy holds one turn by then, but this delta starts from 5; the
                      // right one starts from 1. Applying it gives no error. The copy stays at
                      // version 1, and the version check after the loop reports that.
                      a.follow[1] =
                          proto::DigestDelta{R"({"version":2,"from":5,"turns":[{"input_seq":2}]})"};
                    },
                    "assertion `left == right` failed\n  left: 1\n right: 2"},
        // The spool.
        WrongAnswer{"drain_never_fills", [](ScenarioAnswers& a) { a.event.clear(); },
                    "spooled event never arrived", kEmptySpool},
        WrongAnswer{"spooled_event_from_another_sender",
                    [](ScenarioAnswers& a) { a.event[0].from = "agent-b"; },
                    "assertion `left == right` failed\n  left: \"agent-b\"\n right: \"agent-a\""},
        WrongAnswer{"spooled_event_without_msg_id",
                    [](ScenarioAnswers& a) { a.event[0].msg_id.reset(); },
                    "assertion `left == right` failed\n  left: None\n right: Some(\"in-1\")"},
        WrongAnswer{"drain_holds_an_earlier_event_too",
                    [](ScenarioAnswers& a) { a.event.insert(a.event.begin(), the_event()); },
                    "assertion `left == right` failed\n  left: 2\n right: 1"},
        WrongAnswer{"second_drain_is_not_empty",
                    [](ScenarioAnswers& a) { a.other_drains = {the_event()}; }, "again.empty()"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace devlink::check::testing
