// The check's own failure paths, against fake hosts: small CMake projects
// written by the tests whose "host" is a shell script (which may point the
// check at a scripted host in this process).

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "devlink/testing/scoped_dir.hpp"
#include "devlink/testing/scoped_env.hpp"
#include "expect.hpp"
#include "full_rpc_check.hpp"
#include "scenario_host.hpp"

namespace devlink::check {
namespace {

namespace fs = std::filesystem;

const std::string kNode = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kBeacon =
    R"(device link addr: {"id":")" + kNode + R"(","relay":null,"addrs":["127.0.0.1:9"]})";

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string payload_line(const std::string& node, const std::string& token) {
  return "    echo '{\"v\":1,\"node\":\"" + node + "\",\"endpoint\":\"mobile-gw\",\"token\":\"" +
         token + "\"}'";
}

// A host project whose build yields a shell script answering `pair-code` and
// `run` with the given shell snippets, recorded in the build folder as the
// host project records its program. `cmake_extra` goes into its CMakeLists.
// The project lives in a folder of this test's own and goes with it.
class FakeHost {
 public:
  FakeHost(const std::string& pair_code, const std::string& run,
           const std::string& cmake_extra = "")
      : dir_(devlink::testing::per_test_path("fake-host")) {
    std::ofstream(dir_.path() / "CMakeLists.txt")
        << "cmake_minimum_required(VERSION 3.25)\nproject(fake_host NONE)\n"
        << cmake_extra
        << "configure_file(host.sh kiv-mobile-host COPYONLY FILE_PERMISSIONS OWNER_READ "
           "OWNER_WRITE "
           "OWNER_EXECUTE)\nadd_custom_target(kiv-mobile-host)\n"
        // The record a host project leaves in its build folder for the check.
        << "file(WRITE ${CMAKE_BINARY_DIR}/kiv-mobile-host-build.txt "
           "\"system=${CMAKE_SYSTEM_NAME}\\nprogram=kiv-mobile-host\\n\")\n";
    std::ofstream(dir_.path() / "host.sh") << "#!/bin/sh\ncase \"$1\" in\n  pair-code)\n"
                                           << pair_code << "\n    ;;\n  run)\n"
                                           << run << "\n    ;;\nesac\n";
  }

  // Runs the check against this host; returns its failure report.
  std::string report() const {
    try {
      run_full_rpc_check(CheckInputs{dir_.str(), "/bin/true"});
    } catch (const CheckFailure& failure) {
      return failure.report();
    }
    return "<the check passed>";
  }

  // The folder the check builds this host in.
  fs::path build_dir() const { return dir_.path() / "target" / "debug"; }

 private:
  devlink::testing::ScopedDir dir_;
};

// The check leaves its scratch directory behind when it fails (by design, for
// a person to look into); each test removes it when it ends.
class CheckFailures : public ::testing::Test {
 protected:
  const devlink::testing::ScopedDir scratch_{scratch_dir_path()};
};

const std::string kPrintPayload = payload_line(kNode, "t");

// The fake hosts of these tests record their pid in the scratch directory
// before printing anything on their error output.
const std::string kRecordPid = "    echo $$ > \"$STUB_KIV_DIR/host.pid\"\n";

// The host whose pid was recorded in `scratch` is gone: the check killed and
// reaped it.
void expect_host_gone(const devlink::testing::ScopedDir& scratch) {
  std::ifstream pid_file(scratch.path() / "host.pid");
  pid_t pid = 0;
  ASSERT_TRUE(pid_file >> pid) << "the fake host recorded no pid";
  EXPECT_NE(::kill(pid, 0), 0) << "host " << pid << " still runs";
}

TEST_F(CheckFailures, FailingBuildIsReported) {
  const FakeHost host(kPrintPayload, "", "message(FATAL_ERROR \"no\")\n");
  EXPECT_EQ(host.report(), "host build failed");
}

TEST_F(CheckFailures, PairCodeFailureShowsItsErrorOutput) {
  const FakeHost host("    printf 'no state \\377' >&2; exit 2", "");
  EXPECT_EQ(host.report(), "pair-code failed: no state \xef\xbf\xbd");
}

// With HOST_LINK_HOST_WRAPPER set, the wrapper is started in the host's place
// with the host's path and arguments; this one says what it got and fails.
TEST_F(CheckFailures, HostWrapperRunsInTheHostsPlace) {
  const FakeHost host(kPrintPayload, "");
  const devlink::testing::ScopedDir wrapper_dir(devlink::testing::per_test_path("wrapper"));
  const fs::path wrapper = wrapper_dir.path() / "wrapper.sh";
  std::ofstream(wrapper) << "#!/bin/sh\n"
                            "[ -x \"$1\" ] && printf 'wrapped %s %s %s' \"$2\" \"$3\" \"$4\" >&2\n"
                            "exit 3\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  const devlink::testing::ScopedEnv env(std::string(kHostWrapperEnv), wrapper.c_str());
  EXPECT_EQ(host.report(), "pair-code failed: wrapped pair-code --id mobile-gw");
}

TEST_F(CheckFailures, PairCodeOutputWithALogLineIsNoPayload) {
  const FakeHost host("    echo starting\n" + kPrintPayload, "");
  const std::string report = host.report();
  EXPECT_EQ(report.rfind("pair-code prints the QR payload JSON: ", 0), 0u) << report;
}

TEST_F(CheckFailures, HostExitingBeforeTheBeaconFailsAtOnce) {
  const FakeHost host(kPrintPayload, "    echo 'starting' >&2; exit 0");
  // The end of the host's output ends the wait, not the 30-second limit (whose
  // report would say "no beacon within 30 s").
  EXPECT_EQ(host.report(), "host printed the addr beacon: the host's error output ended");
}

// Log lines come before the beacon, one naming the prefix mid-line; all are
// echoed and skipped. The payload's node is the beacon's in upper case, which
// the identifier check refuses. The echo of a line precedes its delivery, so
// once the check has acted on the beacon every earlier line has been echoed.
TEST_F(CheckFailures, LogLinesAreEchoedAndSkippedAndAnUpperCaseNodeIsRefused) {
  const FakeHost host(payload_line(upper(kNode), "t"),
                      "    echo 'log line one' >&2\n    echo 'not yet: " + kBeacon +
                          "' >&2\n    echo '" + kBeacon + "' >&2\n    exec sleep 30");
  ::testing::internal::CaptureStderr();
  const std::string report = host.report();
  const std::string echoed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(report, "assertion `left == right` failed\n  left: \"" + kNode + "\"\n right: \"" +
                        upper(kNode) + "\"");
  EXPECT_NE(echoed.find("[host] log line one\n"), std::string::npos) << echoed;
  EXPECT_NE(echoed.find("[host] not yet: device link addr: "), std::string::npos) << echoed;
}

// The check shares its build folder with the other system's check: a folder
// recorded for the other system, or holding no record, is removed before the
// build; one recorded for this system is built where it is.
struct FolderCase {
  std::string name;
  std::string record;  // the folder's kiv-mobile-host-build.txt; empty: none
  bool kept;
};

class BuildFolder : public CheckFailures, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(BuildFolder, IsKeptOnlyWhenRecordedForThisSystem) {
  const FakeHost host(kPrintPayload, "    exit 3");
  fs::create_directories(host.build_dir());
  std::ofstream(host.build_dir() / "left-behind") << "old";
  if (!GetParam().record.empty())
    std::ofstream(host.build_dir() / "kiv-mobile-host-build.txt") << GetParam().record;
  (void)host.report();
  EXPECT_EQ(fs::exists(host.build_dir() / "left-behind"), GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(
    Records, BuildFolder,
    ::testing::Values(FolderCase{"OtherSystem", "system=Windows\nprogram=kiv-mobile-host.exe\n",
                                 false},
                      FolderCase{"NoRecord", "", false},
                      FolderCase{"ThisSystem", "system=Linux\nprogram=kiv-mobile-host\n", true}),
    [](const auto& info) { return info.param.name; });

// A failure after the host started leaves no host process behind, and a
// scratch directory left by an earlier run is removed first.
TEST_F(CheckFailures, NoHostRemainsAfterAFailureAndOldScratchIsRemoved) {
  std::ofstream(scratch_.path() / "leftover") << "old";
  const FakeHost host(kPrintPayload,
                      kRecordPid + "    echo 'device link addr: {' >&2\n    exec sleep 30");
  const std::string report = host.report();
  EXPECT_EQ(report.rfind("addr beacon parses: ", 0), 0u) << report;
  EXPECT_FALSE(fs::exists(scratch_.path() / "leftover"));
  expect_host_gone(scratch_);
}

// The same in the middle of the link scenario: the fake host's beacon names a
// scripted host (in this process) that answers the resync wrongly, so the
// check fails after pairing, listing, send and history went through.
TEST_F(CheckFailures, NoHostRemainsAfterAFailureInTheMiddleOfTheScenario) {
  testing::ScenarioAnswers answers{"t", scratch_.str()};
  answers.resync = proto::Digest{R"({"after":"99","after_predates_window":true,"turns":[]})"};
  const client::testing::ScriptedHostThread scripted(testing::scenario_host(std::move(answers)));
  const FakeHost host(payload_line(scripted.address().id.to_string(), "t"),
                      kRecordPid + "    echo 'device link addr: " + scripted.address().to_json() +
                          "' >&2\n    exec sleep 30");
  EXPECT_EQ(host.report(),
            "assertion `left == right` failed: the seq cursor must reach kiv as --after 99\n"
            "  left: \"99\"\n right: 99");
  expect_host_gone(scratch_);
}

}  // namespace
}  // namespace devlink::check
