// DigestState: sequence numbers, snapshot merge and replace, deltas, failures.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devlink/client/digest.hpp"
#include "devlink/utf8.hpp"
#include "digest_test_support.hpp"

namespace devlink::client {
namespace {

using testing::CaseName;
using testing::compact;
using testing::image_of;
using testing::PrintTo;  // found by argument-dependent lookup for the table rows
using testing::state_holding;
using Seqs = std::vector<std::uint64_t>;

// Drives DigestState, an ordered list of JSON turns with a version, through its two update calls,
// apply_snapshot and apply_delta. Table tests with a given starting list build it with
// state_holding, which is itself a delta from 0, so a fault in apply_delta can also show up in the
// sequence and snapshot tables. Each row then makes one call, and the outcome is compared as a
// version plus compact JSON text. The single tests chain calls where the result depends on what
// came before. The last two tables pass text that must be refused and check the error message, the
// first of them also checking that the state stays as it was.
constexpr std::uint64_t kMax = 18446744073709551615ULL;

TEST(digest_state, NewStateIsEmpty) {
  const DigestState state;
  EXPECT_TRUE(state.turns().empty());
  EXPECT_TRUE(state.seqs().empty());
  // The cursor is absent rather than 0, because 0 is itself a sequence number that counts (see
  // ZeroAndMaximumCount).
  EXPECT_EQ(state.seq_cursor(), std::nullopt);
  EXPECT_EQ(state.version(), 0u);
}

// ---------------------------------------------------------------------------
// Which numbers a turn contributes to seqs(), and the cursor they give.

struct SeqCase {
  std::string name;
  std::string turns;  // JSON array of turns
  // Expected numbers in the order they are met: turn by turn, and within a turn its input_seq
  // before those of its entries. Duplicates are kept.
  Seqs seqs;
};

class SequenceNumbers : public ::testing::TestWithParam<SeqCase> {};

// Checks the list and the cursor from one expected value: the cursor is recomputed here as the
// maximum of the row's list, so a row has no separate cursor field to keep in step.
TEST_P(SequenceNumbers, AreReadFromInputSeqAndFirstMemberOfEachEntry) {
  const SeqCase& c = GetParam();
  const DigestState state = state_holding(c.turns);
  EXPECT_EQ(state.seqs(), c.seqs);
  // The empty case is split off because max_element on an empty range returns end(), which must
  // not be dereferenced. For {5, 3} this gives 5, the greatest number and not the latest one.
  const std::optional<std::uint64_t> greatest =
      c.seqs.empty()
          ? std::nullopt
          : std::optional<std::uint64_t>(*std::max_element(c.seqs.begin(), c.seqs.end()));
  EXPECT_EQ(state.seq_cursor(), greatest);
}

// In the first row, turn one gives its input_seq 4, then 9 and 2 from its entries, and turn two
// gives 7, so the list is 4, 9, 2, 7 and the cursor 9. An entry gives at most one number, taken
// from the member whose key sorts first; if that member has no usable seq, the others are not
// tried. 18446744073709551615 is the largest unsigned 64-bit value and counts, while the same
// number plus one does not.
INSTANTIATE_TEST_SUITE_P(
    digest_state, SequenceNumbers,
    ::testing::Values(
        SeqCase{"InputSeqThenEntriesInOrder",
                R"([{"input_seq":4,"entries":[{"a":{"seq":9}},{"x":{"seq":2}}]},{"input_seq":7}])",
                {4, 9, 2, 7}},
        SeqCase{"CursorIsGreatestNotLast", R"([{"input_seq":5},{"input_seq":3}])", {5, 3}},
        SeqCase{"RepeatedNumbersStay",
                R"([{"input_seq":1,"entries":[{"a":{"seq":1}}]},{"input_seq":1}])",
                {1, 1, 1}},
        SeqCase{"ZeroAndMaximumCount",
                R"([{"input_seq":0},{"input_seq":18446744073709551615}])",
                {0, kMax}},
        // Members are taken in key order, not in the order they were written.
        SeqCase{"FirstMemberBySortedKey", R"([{"entries":[{"b":{"seq":5},"a":{"seq":7}}]}])", {7}},
        SeqCase{
            "FirstMemberNotAnObjectHidesLaterOnes", R"([{"entries":[{"b":{"seq":5},"a":3}]}])", {}},
        SeqCase{"FirstMemberWithoutSeqHidesLaterOnes",
                R"([{"entries":[{"b":{"seq":5},"a":{"text":"hi"}}]}])",
                {}},
        SeqCase{
            "KeysCompareAsBytes",  // 'Z' < 'a' < 'z' < any byte of "é"
            R"([{"entries":[{"a":{"seq":1},"Z":{"seq":2}},{"\u00e9":{"seq":3},"z":{"seq":4}}]}])",
            {2, 4}},
        SeqCase{"EntriesWithoutNumberAreSkipped",
                R"([{"entries":[{"a":{"seq":1}},{},7,"x",null,[{"seq":9}],{"a":{"seq":2}}]}])",
                {1, 2}},
        SeqCase{"EntriesNotAnArray", R"([{"entries":{"a":{"seq":1}}},{"entries":"x"}])", {}},
        SeqCase{"TurnsThatAreNotObjects", R"([5,"t",null,true,[{"input_seq":1}]])", {}},
        SeqCase{"InputSeqAbsentButEntriesCount",
                R"([{"input_seq":"2","entries":[{"a":{"seq":3}}]}])",
                {3}},
        // Only unsigned integers without sign, fraction or exponent count.
        SeqCase{"NumbersThatDoNotCount",
                R"([{"input_seq":3.0},{"input_seq":-1},{"input_seq":"3"},{"input_seq":null},)"
                R"({"input_seq":18446744073709551616},{"input_seq":-0},{"input_seq":1e2},)"
                R"({"input_seq":true},{"input_seq":[3]},{"input_seq":{"seq":3}}])",
                {}},
        SeqCase{"EntrySeqsThatDoNotCount",
                R"([{"entries":[{"a":{"seq":3.0}},{"a":{"seq":-1}},{"a":{"seq":"3"}},)"
                R"({"a":{"seq":null}},{"a":{"seq":18446744073709551616}},{"a":{"seq":-0}}]}])",
                {}}),
    CaseName{});

// ---------------------------------------------------------------------------
// apply_snapshot: merge or replace.

struct SnapshotCase {
  std::string name;
  std::optional<std::string> held;  // JSON array; nullopt: a new state
  std::string snapshot;
  // The value the call returns: true when incoming turns were merged into held ones, false when
  // the list was replaced, either because nothing was held or because the flag was JSON true.
  bool merged;
  std::string turns_after;  // JSON array
};

class ApplySnapshot : public ::testing::TestWithParam<SnapshotCase> {};

TEST_P(ApplySnapshot, MergesOrReplaces) {
  const SnapshotCase& c = GetParam();
  // Held rows start at version 7, not 0, so a snapshot that reset the version would be noticed. A
  // row with nullopt starts from a state that has had no delta applied.
  DigestState state = c.held ? state_holding(*c.held, 7) : DigestState{};
  const std::uint64_t version_before = state.version();

  const auto result = state.apply_snapshot(c.snapshot);

  // Fatal on purpose: it leaves the test body, so value() below is not read from a failed result.
  // The streamed error text is evaluated only when the assertion fails.
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(result.value(), c.merged);
  // Both sides pass through the same parser and dump, so spacing and the order of keys inside an
  // object do not matter, while the order of turns does.
  EXPECT_EQ(image_of(state).turns, compact(c.turns_after));
  EXPECT_EQ(state.version(), version_before) << "a snapshot never changes the version";
}

// A merge first drops held turns that have no sequence number at all, then takes incoming turns
// one by one: each replaces the first turn in the current list with the same input_seq, or else is
// appended. With 1 held and 5 (v 1), 5 (v 2) incoming, the first 5 is appended and the second then
// finds it and replaces it. With 2a, 1, 2b held, c and then d both land on position 0, and 2b
// stays. A replacement skips all this, so duplicates and turns without numbers are kept as sent.
INSTANTIATE_TEST_SUITE_P(
    digest_state, ApplySnapshot,
    ::testing::Values(
        SnapshotCase{"NewStateIsReplacedWithoutFlag", std::nullopt,
                     R"({"turns":[{"input_seq":1},{"input_seq":2}]})", false,
                     R"([{"input_seq":1},{"input_seq":2}])"},
        SnapshotCase{"NewStateKeepsUnsequencedIncoming", std::nullopt,
                     R"({"turns":[{"text":"a"},{"input_seq":2},{"input_seq":2}]})", false,
                     R"([{"text":"a"},{"input_seq":2},{"input_seq":2}])"},
        SnapshotCase{"EmptyHeldAndEmptyIncomingIsNoMerge", "[]", R"({"turns":[]})", false, "[]"},
        SnapshotCase{"EmptyIncomingDropsUnsequencedHeld", R"([{"text":"draft"},{"input_seq":1}])",
                     R"({"turns":[]})", true, R"([{"input_seq":1}])"},
        SnapshotCase{
            "FlagTrueReplacesEverything", R"([{"input_seq":1},{"input_seq":2}])",
            R"({"turns":[{"text":"x"},{"input_seq":1,"v":2}],"after_predates_window":true})", false,
            R"([{"text":"x"},{"input_seq":1,"v":2}])"},
        SnapshotCase{"FlagAsStringCountsAsFalse", R"([{"input_seq":1}])",
                     R"({"turns":[{"input_seq":2}],"after_predates_window":"true"})", true,
                     R"([{"input_seq":1},{"input_seq":2}])"},
        SnapshotCase{"FlagAsNumberCountsAsFalse", R"([{"input_seq":1}])",
                     R"({"turns":[],"after_predates_window":1})", true, R"([{"input_seq":1}])"},
        SnapshotCase{"FlagFalseMerges", R"([{"input_seq":1}])",
                     R"({"turns":[{"input_seq":1,"v":2}],"after_predates_window":false})", true,
                     R"([{"input_seq":1,"v":2}])"},
        SnapshotCase{
            "ReplacesThirdTurnInPlace",
            R"([{"input_seq":1},{"input_seq":2},{"input_seq":3},{"input_seq":4}])",
            R"({"turns":[{"input_seq":3,"v":"new"}]})", true,
            R"([{"input_seq":1},{"input_seq":2},{"input_seq":3,"v":"new"},{"input_seq":4}])"},
        SnapshotCase{"SameNumberTwiceIncomingAppendsThenReplaces", R"([{"input_seq":1}])",
                     R"({"turns":[{"input_seq":5,"v":1},{"input_seq":5,"v":2}]})", true,
                     R"([{"input_seq":1},{"input_seq":5,"v":2}])"},
        SnapshotCase{"OnlyFirstOfHeldDuplicatesIsReplaced",
                     R"([{"input_seq":2,"v":"a"},{"input_seq":1},{"input_seq":2,"v":"b"}])",
                     R"({"turns":[{"input_seq":2,"v":"c"},{"input_seq":2,"v":"d"}]})", true,
                     R"([{"input_seq":2,"v":"d"},{"input_seq":1},{"input_seq":2,"v":"b"}])"},
        SnapshotCase{"EntryOnlyTurnSurvivesAndIsNeverReplaced",
                     R"([{"entries":[{"a":{"seq":4}}]},{"text":"gone"}])",
                     R"({"turns":[{"entries":[{"a":{"seq":4}}]}]})", true,
                     R"([{"entries":[{"a":{"seq":4}}]},{"entries":[{"a":{"seq":4}}]}])"},
        SnapshotCase{"EntrySeqDoesNotMatchInputSeq", R"([{"entries":[{"a":{"seq":4}}]}])",
                     R"({"turns":[{"input_seq":4}]})", true,
                     R"([{"entries":[{"a":{"seq":4}}]},{"input_seq":4}])"},
        SnapshotCase{"HeldInputSeqThatDoesNotCountIsNotMatched",
                     R"([{"input_seq":3.0,"entries":[{"a":{"seq":1}}]}])",
                     R"({"turns":[{"input_seq":3}]})", true,
                     R"([{"input_seq":3.0,"entries":[{"a":{"seq":1}}]},{"input_seq":3}])"},
        SnapshotCase{"UnsequencedIncomingIsAppended", R"([{"input_seq":1}])",
                     R"({"turns":[{"text":"note"},{"input_seq":1,"v":2}]})", true,
                     R"([{"input_seq":1,"v":2},{"text":"note"}])"},
        SnapshotCase{"OtherMembersAreIgnored", R"([{"input_seq":1}])",
                     R"({"after":99,"turns":[{"input_seq":2}],"extra":{"turns":5}})", true,
                     R"([{"input_seq":1},{"input_seq":2}])"},
        SnapshotCase{"WhitespaceAroundIsAccepted", std::nullopt, " \n\t{\"turns\":[]}\r\n ", false,
                     "[]"}),
    CaseName{});

// Dropping turns without numbers happens before incoming ones are added. The note therefore
// survives the merge that brings it, and goes at the start of the next one. Two calls are needed
// to see this, so it cannot be a table row.
TEST(digest_state, UnsequencedIncomingTurnIsRemovedByTheNextMerge) {
  DigestState state = state_holding(R"([{"input_seq":1}])");
  ASSERT_TRUE(state.apply_snapshot(R"({"turns":[{"text":"note"}]})").value());
  EXPECT_EQ(image_of(state).turns, compact(R"([{"input_seq":1},{"text":"note"}])"));

  ASSERT_TRUE(state.apply_snapshot(R"({"turns":[{"input_seq":2}]})").value());
  EXPECT_EQ(image_of(state).turns, compact(R"([{"input_seq":1},{"input_seq":2}])"));
}

// The first snapshot the host sends in the end-to-end scenario.
TEST(digest_state, FirstScenarioSnapshotLeavesCursorAtTwo) {
  DigestState state;
  const auto merged = state.apply_snapshot(
      R"({"endpoint":"star-1","turns":[)"
      R"({"input_seq":1,"entries":[{"User":{"seq":1,"text":"hello"}}]},)"
      R"({"input_seq":2,"entries":[{"User":{"seq":2,"text":"ping"}},{"Agent":{"text":"pong"}}]}]})");
  ASSERT_TRUE(merged.has_value()) << merged.error().text;
  EXPECT_FALSE(merged.value());
  // The list is 1, 1, 2, 2: each turn's input_seq and its User entry give the same number, and the
  // Agent entry has no seq and gives none.
  EXPECT_EQ(state.seq_cursor(), 2u);
}

// ---------------------------------------------------------------------------
// apply_delta.

struct DeltaCase {
  std::string name;
  std::string held;  // JSON array, held at version 5
  std::string delta;
  // A resync request is a successful result carrying true, not an error. In such rows turns_after
  // and version_after repeat the starting state, since the delta must not be applied even in part.
  bool needs_resync;
  std::string turns_after;
  // Rows use versions other than the starting 5, so it is visible whether the delta's version was
  // taken over. It is taken as given, even when lower, as in the row that goes from 5 to 1.
  std::uint64_t version_after;
};

class ApplyDelta : public ::testing::TestWithParam<DeltaCase> {};

// The from field is a count of turns to keep from the front, not a sequence number. Later turns
// are cut off and the delta's turns are put after the kept ones.
TEST_P(ApplyDelta, KeepsFromTurnsAndAppends) {
  const DeltaCase& c = GetParam();
  DigestState state = state_holding(c.held, 5);

  const auto result = state.apply_delta(c.delta);

  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(result.value(), c.needs_resync);
  EXPECT_EQ(image_of(state), (testing::StateImage{c.version_after, compact(c.turns_after)}));
}

// Holds three turns, so from 3 is the last value that fits and 4 the first that does not. The
// third has no sequence number, which shows that a delta, unlike a merge, does not drop such
// turns.
constexpr const char* kThree = R"([{"input_seq":1},{"input_seq":2},{"text":"t"}])";

// With from 1, turn 1 is kept, turn 2 and the text turn are dropped, and the two new turns follow.
// The maximum from value guards the range check against wrapping: adding 1 to it in 64 bits gives
// 0, which would look like a valid position. The array form lists version, from and turns in that
// order, so [9,1,[...]] keeps one turn and ends at version 9.
INSTANTIATE_TEST_SUITE_P(
    digest_state, ApplyDelta,
    ::testing::Values(
        DeltaCase{"FromEqualToHeldAppends", kThree,
                  R"({"version":6,"from":3,"turns":[{"input_seq":3}]})", false,
                  R"([{"input_seq":1},{"input_seq":2},{"text":"t"},{"input_seq":3}])", 6},
        DeltaCase{"FromZeroReplacesAll", kThree, R"({"version":6,"from":0,"turns":[{"x":1}]})",
                  false, R"([{"x":1}])", 6},
        DeltaCase{"FromInsideDropsTheRest", kThree,
                  R"({"version":6,"from":1,"turns":[{"input_seq":9},{"y":2}]})", false,
                  R"([{"input_seq":1},{"input_seq":9},{"y":2}])", 6},
        DeltaCase{"EmptyTurnsOnlyTruncates", kThree, R"({"version":6,"from":2,"turns":[]})", false,
                  R"([{"input_seq":1},{"input_seq":2}])", 6},
        DeltaCase{"LowerVersionIsApplied", kThree, R"({"version":1,"from":3,"turns":[]})", false,
                  kThree, 1},
        DeltaCase{"FromOneBeyondNeedsResync", kThree,
                  R"({"version":6,"from":4,"turns":[{"input_seq":3}]})", true, kThree, 5},
        DeltaCase{"FromMaximumNeedsResync", kThree,
                  R"({"version":6,"from":18446744073709551615,"turns":[]})", true, kThree, 5},
        DeltaCase{"ArrayForm", kThree, R"([9,1,[{"input_seq":4}]])", false,
                  R"([{"input_seq":1},{"input_seq":4}])", 9}),
    CaseName{});

// The two deltas of the follow step in the end-to-end scenario: an empty copy
// ends at version 2 holding sequence numbers 1, 2, 3.
TEST(digest_state, ScenarioDeltasReachVersionTwo) {
  // Starts with no turns, so from 0 equals the number held and the first delta fits without a
  // resync.
  DigestState live;
  const auto first =
      live.apply_delta(R"({"version":1,"from":0,"turns":[{"input_seq":1,"text":"hello","entries":[)"
                       R"({"Reply":{"seq":2,"text":"hi"}}]}]})");
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_FALSE(first.value());
  const auto second = live.apply_delta(
      R"({"version":2,"from":1,"turns":[{"input_seq":3,"text":"again","entries":[]}]})");
  ASSERT_TRUE(second.has_value()) << second.error().text;
  EXPECT_FALSE(second.value());

  EXPECT_EQ(live.version(), 2u);
  // The first turn gives 1 and its Reply entry 2; the second delta keeps that turn and adds 3, its
  // empty entries array giving nothing.
  EXPECT_EQ(live.seqs(), (Seqs{1, 2, 3}));
}

// ---------------------------------------------------------------------------
// Failures: the exact texts, and nothing changes.

struct FailureCase {
  std::string name;
  // Picks the call that receives the text: apply_delta when true, apply_snapshot when false.
  bool is_delta;
  std::string text;
  // FailedCall expects this at the very start of the error text, whereas HostileText accepts it
  // anywhere, so rows there can name a fragment from the middle of the message.
  std::string error_prefix;
  bool exact;  // the whole error text is error_prefix
};

class FailedCall : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailedCall, ReportsTheTextAndLeavesStateUnchanged) {
  const FailureCase& c = GetParam();
  // Unsequenced and entry-only turns too: a merge begun and abandoned would
  // show by dropping the first.
  DigestState state =
      state_holding(R"([{"text":"draft"},{"input_seq":1},{"entries":[{"a":{"seq":2}}]}])", 7);
  // Taken as text before the call, so it cannot change along with the state.
  const testing::StateImage before = image_of(state);

  const auto result = c.is_delta ? state.apply_delta(c.text) : state.apply_snapshot(c.text);

  ASSERT_FALSE(result.has_value());
  const std::string& text = result.error().text;
  if (c.exact) {
    EXPECT_EQ(text, c.error_prefix);
  } else {
    // Searching backwards from position 0 can match only at position 0, so this is a starts-with
    // test that does not scan the rest of the message.
    EXPECT_EQ(text.rfind(c.error_prefix, 0), 0u) << text;
    // The fixed prefix alone would satisfy the line above, so this also demands some detail after
    // it.
    EXPECT_GT(text.size(), c.error_prefix.size()) << "the reader's message is missing";
  }
  EXPECT_EQ(image_of(state), before);
}

// These two names stand for the is_delta field, to keep the table rows readable.
constexpr bool kSnapshot = false;
constexpr bool kDelta = true;
const std::string kNoTurns = "snapshot has no turns array";

// Text that cannot be parsed gives the prefix plus the parser's message, while valid JSON without
// a turns array gives one fixed text. So turns without quotes is a parse failure, but the quoted
// string reaches the second check. The rows with a NUL pass an explicit length, 12 + 1 + 13 = 26
// and 8 + 1 + 8 = 17 bytes; without it the string would end at the NUL, leaving a valid text that
// must succeed.
INSTANTIATE_TEST_SUITE_P(
    digest_state, FailedCall,
    ::testing::Values(
        FailureCase{"SnapshotNotJson", kSnapshot, "turns", "bad snapshot: ", false},
        FailureCase{"SnapshotEmptyText", kSnapshot, "", "bad snapshot: ", false},
        FailureCase{"SnapshotCutShort", kSnapshot, R"({"turns":[{"input_seq":1})",
                    "bad snapshot: ", false},
        FailureCase{"SnapshotTrailingText", kSnapshot, R"({"turns":[]} x)",
                    "bad snapshot: ", false},
        FailureCase{"SnapshotTwoValues", kSnapshot, R"({"turns":[]}{"turns":[]})",
                    "bad snapshot: ", false},
        FailureCase{"SnapshotNumberTooLargeForDouble", kSnapshot,
                    R"({"turns":[{"input_seq":1e999}]})", "bad snapshot: ", false},
        FailureCase{"SnapshotInvalidUtf8", kSnapshot, "{\"turns\":[\"\xff\"]}",
                    "bad snapshot: ", false},
        FailureCase{"SnapshotNulAndTextAfterValue", kSnapshot,
                    std::string("{\"turns\":[]}\0{\"turns\":[1]}", 26), "bad snapshot: ", false},
        FailureCase{"SnapshotTurnsNull", kSnapshot, R"({"turns":null})", kNoTurns, true},
        FailureCase{"SnapshotTurnsObject", kSnapshot, R"({"turns":{}})", kNoTurns, true},
        FailureCase{"SnapshotEmptyObject", kSnapshot, "{}", kNoTurns, true},
        FailureCase{"SnapshotTopLevelArray", kSnapshot, R"([{"turns":[]}])", kNoTurns, true},
        FailureCase{"SnapshotTopLevelString", kSnapshot, R"("turns")", kNoTurns, true},
        FailureCase{"DeltaNotJson", kDelta, "delta", "bad delta: ", false},
        FailureCase{"DeltaMissingTurns", kDelta, R"({"version":1,"from":0})",
                    "bad delta: missing field `turns`", false},
        FailureCase{"DeltaDuplicateFrom", kDelta, R"({"version":1,"from":0,"from":0,"turns":[]})",
                    "bad delta: duplicate field `from`", false},
        FailureCase{"DeltaTurnsNull", kDelta, R"({"version":1,"from":0,"turns":null})",
                    "bad delta: invalid type: null", false},
        FailureCase{"DeltaShortArray", kDelta, "[1,0]", "bad delta: ", false},
        FailureCase{"DeltaTrailingText", kDelta, R"({"version":1,"from":0,"turns":[]},)",
                    "bad delta: ", false},
        FailureCase{"DeltaNulAndTextAfterValue", kDelta, std::string("[1,0,[]]\0[2,0,[]]", 17),
                    "bad delta: ", false}),
    CaseName{});

// Reuses FailureCase, but the exact field is not read here.
class HostileText : public ::testing::TestWithParam<FailureCase> {};

// Failure texts are logged and shown: valid UTF-8, no control characters,
// short, whatever the text held; and still saying what is wrong.
TEST_P(HostileText, FailsWithAShortSafeText) {
  const FailureCase& c = GetParam();
  DigestState state;
  const auto result = c.is_delta ? state.apply_delta(c.text) : state.apply_snapshot(c.text);
  ASSERT_FALSE(result.has_value());
  const std::string& text = result.error().text;
  EXPECT_TRUE(utf8::is_valid(text)) << text;
  // The limit is in bytes, while some rows pass over 100000 of them, so a message cannot quote its
  // input in full.
  EXPECT_LE(text.size(), 300u) << text;
  for (const char ch : text) {
    // The cast matters where char is signed: byte 0xC3 would be -61, below 0x20, and valid
    // non-ASCII text would be reported as a control character. As unsigned it is 195 and passes.
    // Line breaks and tabs are refused too.
    EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) << text;
  }
  // Being short is not enough: the useful part of the message must survive any cutting or
  // replacing of characters.
  EXPECT_NE(text.find(c.error_prefix), std::string::npos) << text;
}

// Used whole or cut to fit: as an integer, 100001 digits overflow a double, but the first 300
// digits, about 7.8e299, still fit in one. That row therefore gets past number parsing and fails
// later, on the unsigned 64-bit range of from.
const std::string kLong(100000, '7');

// In the first row the bad byte is the 14th: ten bytes up to the bracket, three for tru, then
// 0xff, which is the column the message must give. The second row has a raw escape character, no
// closing quote, and ends in 0xc3, the first byte of a two-byte UTF-8 sequence with no second. The
// fraction row is a valid number of the wrong type, so its message quotes the value but must
// shorten it.
INSTANTIATE_TEST_SUITE_P(
    digest_state, HostileText,
    ::testing::Values(
        FailureCase{"SnapshotIllFormedUtf8InLiteral", kSnapshot, "{\"turns\":[tru\xff]}",
                    "bad snapshot: parse error at line 1, column 14", false},
        FailureCase{"SnapshotUnterminatedLongString", kSnapshot,
                    "{\"turns\":[\"\x1b[2J" + kLong + "\xc3", "bad snapshot: ", false},
        FailureCase{"SnapshotHugeNumber", kSnapshot, "{\"turns\":[1" + kLong + "]}",
                    "number overflow", false},
        FailureCase{"DeltaLongFractionVersion", kDelta, "[0." + kLong + ",0,[]]",
                    "invalid type: floating point `0.777", false},
        FailureCase{"DeltaLongIntegerFrom", kDelta, "[1," + kLong.substr(0, 300) + ",[]]",
                    "(out of range), expected an unsigned 64-bit integer for `from`", false},
        FailureCase{"DeltaIllFormedUtf8InKey", kDelta, "{\"\xc3(\":1}", "ill-formed UTF-8", false}),
    CaseName{});

}  // namespace
}  // namespace devlink::client
