// Runs the stub binary and checks each command against the host-to-stub
// contract (host/README.md).

#ifdef _WIN32
#include <windows.h>
#endif
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "stub_process.hpp"

#ifdef STUB_KIV_HAVE_DIGEST
#include "devlink/client/digest.hpp"
#endif

namespace {

using nlohmann::json;
using stub_test::StubProcess;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Ran {
  int status;
  std::string out;
  std::string err;
};

Ran run_stub(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  StubProcess p(STUB_KIV_PATH, args, env);
  p.close_stdin();
  auto status = p.wait();
  if (!status) ADD_FAILURE() << "stub did not finish in time";
  return {status.value_or(-1), p.out(), p.err()};
}

// The reason a failed command gives: the last line of its standard error.
std::string last_err_line(const std::string& err) {
  std::string s = err;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s.substr(s.rfind('\n') == std::string::npos ? 0 : s.rfind('\n') + 1);
}

TEST(StubCommands, ListingIsOneJsonDocumentNamingStar1WithoutBlanks) {
  Ran r = run_stub({"list-endpoints"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
  EXPECT_NE(r.out.find(R"("subnets")"), std::string::npos);
  EXPECT_NE(r.out.find(R"("id":"star-1")"), std::string::npos);
  EXPECT_TRUE(json::parse(r.out).is_object());
}

TEST(StubCommands, SendQueuesForStar1) {
  Ran r = run_stub({"send", "--", "star-1", "mobile-gw", "transcript text",
                    R"({"origin":"voice","msg-id":"u-1"})"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"outcome\":\"queued\",\"success\":true}\n");
}

TEST(StubCommands, SnapshotWithoutCursorHasSeqCursor2) {
  Ran r = run_stub({"digest-snapshot", "--", "star-1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json snap = json::parse(r.out);
  ASSERT_TRUE(snap.at("turns").is_array());
  EXPECT_FALSE(snap.contains("after_predates_window"));
#ifdef STUB_KIV_HAVE_DIGEST
  devlink::client::DigestState state;
  auto merged = state.apply_snapshot(r.out);
  ASSERT_TRUE(merged) << merged.error().text;
  EXPECT_FALSE(*merged);
  EXPECT_EQ(state.seq_cursor(), std::optional<std::uint64_t>(2));
#endif
}

// The cursor decides what comes back; one the window does not hold forces the
// caller to replace its copy.
struct CursorCase {
  std::string after;
  bool predates;
  std::vector<std::uint64_t> input_seqs;
  friend void PrintTo(const CursorCase& c, std::ostream* os) { *os << "--after " << c.after; }
};

class StubSnapshotCursor : public ::testing::TestWithParam<CursorCase> {};

TEST_P(StubSnapshotCursor, EchoesCursorAndFlagsReplacement) {
  const CursorCase& c = GetParam();
  Ran r = run_stub({"digest-snapshot", "--after", c.after, "--", "star-1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json snap = json::parse(r.out);
  ASSERT_TRUE(snap.at("after").is_number_unsigned()) << r.out;
  EXPECT_EQ(snap.at("after").get<std::uint64_t>(), std::stoull(c.after));
  EXPECT_EQ(snap.at("after_predates_window"), json(c.predates));
  std::vector<std::uint64_t> seqs;
  for (const auto& t : snap.at("turns")) seqs.push_back(t.at("input_seq").get<std::uint64_t>());
  EXPECT_EQ(seqs, c.input_seqs);
}

// The tables of cases are laid out by hand, one case to a line where it fits.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Cursors, StubSnapshotCursor,
                         ::testing::Values(CursorCase{"0", false, {1, 2}},
                                           CursorCase{"1", false, {2}},
                                           CursorCase{"2", false, {}},
                                           CursorCase{"99", true, {1, 2}},
                                           CursorCase{"18446744073709551615", true, {1, 2}}));

TEST(StubCommands, FollowEmitsTwoDeltasThenStaysOpenUntilStdinEnds) {
  StubProcess p(STUB_KIV_PATH, {"digest-follow", "--", "star-1"});
  auto d1 = p.read_line();
  auto d2 = p.read_line();
  ASSERT_TRUE(d1 && d2) << p.err();
#ifdef STUB_KIV_HAVE_DIGEST
  devlink::client::DigestState live;
  for (const auto* d : {&*d1, &*d2}) {
    auto applied = live.apply_delta(*d);
    ASSERT_TRUE(applied) << applied.error().text;
    EXPECT_FALSE(*applied) << "needs resync";
  }
  EXPECT_EQ(live.version(), 2u);
  EXPECT_EQ(live.seqs(), (std::vector<std::uint64_t>{1, 2, 3}));
#else
  EXPECT_EQ(json::parse(*d2).at("version"), 2);
#endif
  // Still running: nothing more arrives and the process has not exited.
  EXPECT_FALSE(p.read_line(300ms));
  EXPECT_TRUE(p.running());
  p.close_stdin();
  EXPECT_EQ(p.wait(), std::optional<int>(0));
}

// Misuse of the command line, and endpoints the stub does not know: a failure
// status with the reason on the last line of standard error, nothing on
// standard output.
struct RefusalCase {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string reason_part;
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class StubRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(StubRefusals, FailWithReason) {
  const RefusalCase& c = GetParam();
  Ran r = run_stub(c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(last_err_line(r.err).find(c.reason_part), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StubRefusals,
    ::testing::Values(
        RefusalCase{"NoCommand", {}, 2, "usage"},
        RefusalCase{"UnknownCommand", {"frobnicate"}, 2, "unknown command"},
        RefusalCase{"SendUnknownEndpoint", {"send", "--", "star-9", "a", "b", "{}"}, 1,
                    "unknown endpoint \"star-9\""},
        RefusalCase{"SendWithoutSeparator", {"send", "star-1", "a", "b", "{}"}, 2, "usage"},
        RefusalCase{"SendTooFewTexts", {"send", "--", "star-1", "a", "b"}, 2, "usage"},
        RefusalCase{"SnapshotUnknownEndpoint", {"digest-snapshot", "--", "nope"}, 1, "unknown endpoint"},
        RefusalCase{"SnapshotCursorNotANumber", {"digest-snapshot", "--after", "9x", "--", "star-1"}, 2,
                    "--after"},
        RefusalCase{"SnapshotCursorSigned", {"digest-snapshot", "--after", "-1", "--", "star-1"}, 2,
                    "--after"},
        RefusalCase{"SnapshotCursorTooLarge",
                    {"digest-snapshot", "--after", "18446744073709551616", "--", "star-1"}, 2, "--after"},
        RefusalCase{"SnapshotUnknownOption", {"digest-snapshot", "--before", "1", "--", "star-1"}, 2,
                    "usage"},
        RefusalCase{"FollowUnknownEndpoint", {"digest-follow", "--", "star-2"}, 1, "unknown endpoint"},
        RefusalCase{"ListWithExtraArgument", {"list-endpoints", "x"}, 2, "usage"}),
    [](const auto& info) { return info.param.name; });
// clang-format on

// Texts after "--" are data even when they look like options or the separator.
TEST(StubCommands, TextsAfterSeparatorAreNeverOptions) {
  Ran r = run_stub({"send", "--", "star-1", "--after", "--", "-h"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"outcome\":\"queued\",\"success\":true}\n");
  // "--after" as the endpoint name is an unknown endpoint, not an option.
  Ran s = run_stub({"digest-snapshot", "--", "--after"});
  EXPECT_EQ(s.status, 1);
  EXPECT_NE(last_err_line(s.err).find("unknown endpoint \"--after\""), std::string::npos) << s.err;
}

class StubWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("stub-kiv-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void trigger() { std::ofstream(dir_ / "emit-event", std::ios::binary | std::ios::trunc) << "1"; }
  std::unique_ptr<StubProcess> start() {
    return std::make_unique<StubProcess>(STUB_KIV_PATH, std::vector<std::string>{"watch-events"},
                                         std::vector<std::string>{"STUB_KIV_DIR=" + dir_.string()});
  }
  fs::path dir_;
};

TEST_F(StubWatcher, OneEventPerTrigger) {
  auto p = start();
  for (int round = 0; round < 2; ++round) {
    trigger();
    auto line = p->read_line();
    ASSERT_TRUE(line) << p->err();
    const json event = json::parse(*line);
    EXPECT_EQ(event, json::parse(R"({"device":"int-phone","msg_id":"in-1","from":"agent-a",)"
                                 R"("kind":"msg","body":"ping from subnet"})"));
    EXPECT_FALSE(fs::exists(dir_ / "emit-event")) << "the trigger is consumed";
    EXPECT_FALSE(p->read_line(300ms)) << "a second event for one trigger";
  }
  p->close_stdin();
  EXPECT_EQ(p->wait(), std::optional<int>(0));
}

// A trigger that cannot be removed (here a non-empty directory) fires once,
// not on every poll, and again once it changes.
TEST_F(StubWatcher, UnremovableTriggerFiresOncePerChange) {
  auto p = start();
  // Made complete beside the trigger's place, then moved there in one step.
  fs::create_directories(dir_ / "staging");
  std::ofstream(dir_ / "staging" / "keep") << "x";
  fs::rename(dir_ / "staging", dir_ / "emit-event");
  ASSERT_TRUE(p->read_line()) << p->err();
  EXPECT_FALSE(p->read_line(400ms)) << "fired again without a change";
  std::ofstream(dir_ / "emit-event" / "more") << "y";  // changes the directory's mtime
  EXPECT_TRUE(p->read_line()) << p->err();
}

#ifdef _WIN32
// Windows refuses to remove a file its writer still holds open; the stub
// must take such a trigger once it is closed, and fire for it once.
TEST_F(StubWatcher, TriggerStillOpenByItsWriterFiresOnceWhenClosed) {
  auto p = start();
  ASSERT_TRUE(p->wait_for_err("watching")) << p->err();
  const HANDLE file = ::CreateFileW((dir_ / "emit-event").c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(p->read_line(300ms)) << "fired while the trigger was being written";
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(file, "1", 1, &written, nullptr));
  ::CloseHandle(file);
  EXPECT_TRUE(p->read_line()) << p->err();
  EXPECT_FALSE(p->read_line(300ms)) << "a second event for one trigger";
  EXPECT_FALSE(fs::exists(dir_ / "emit-event")) << "the trigger is consumed";
}
#endif

TEST_F(StubWatcher, MissingDirectoryIsRefused) {
  Ran r = run_stub({"watch-events"}, {"STUB_KIV_DIR=" + (dir_ / "absent").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(last_err_line(r.err).find("not a directory"), std::string::npos) << r.err;
  Ran unset = run_stub({"watch-events"}, {"STUB_KIV_DIR="});
  EXPECT_EQ(unset.status, 2);
}

}  // namespace
