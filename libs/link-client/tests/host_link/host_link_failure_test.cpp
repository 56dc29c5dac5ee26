// The check's own failure paths, against fake hosts: small CMake projects
// written by the tests whose "host" is a shell script.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "expect.hpp"
#include "full_rpc_check.hpp"

namespace devlink::check {
namespace {

namespace fs = std::filesystem;

const std::string kNode = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kPayload =
    R"({"v":1,"node":")" + kNode + R"(","endpoint":"mobile-gw","token":"t"})";
const std::string kBeacon =
    R"(device link addr: {"id":")" + kNode + R"(","relay":null,"addrs":["127.0.0.1:9"]})";

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A host project whose build yields a shell script answering `pair-code` and
// `run` with the given shell snippets. `cmake_extra` goes into its CMakeLists.
std::string fake_host(const std::string& name, const std::string& pair_code, const std::string& run,
                      const std::string& cmake_extra = "") {
  const fs::path dir = fs::path(::testing::TempDir()) / ("fake-host-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "CMakeLists.txt")
      << "cmake_minimum_required(VERSION 3.25)\nproject(fake_host NONE)\n" << cmake_extra
      << "configure_file(host.sh kiv-mobile-host COPYONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE "
         "OWNER_EXECUTE)\nadd_custom_target(kiv-mobile-host)\n";
  std::ofstream(dir / "host.sh") << "#!/bin/sh\ncase \"$1\" in\n  pair-code)\n" << pair_code
                                 << "\n    ;;\n  run)\n" << run << "\n    ;;\nesac\n";
  return dir.string();
}

// Runs the check against a fake host; returns its failure report.
std::string report_of(const std::string& host_dir) {
  try {
    run_full_rpc_check(CheckInputs{host_dir, "/bin/true"});
  } catch (const CheckFailure& failure) {
    return failure.report();
  }
  return "<the check passed>";
}

const std::string kPrintPayload = "    echo '" + kPayload + "'";
const std::string kScratch = (fs::temp_directory_path() / ("kiv-mobile-int-" + std::to_string(::getpid()))).string();

TEST(CheckFailures, FailingBuildIsReported) {
  const std::string host = fake_host("build-fails", kPrintPayload, "", "message(FATAL_ERROR \"no\")\n");
  EXPECT_EQ(report_of(host), "host build failed");
}

TEST(CheckFailures, PairCodeFailureShowsItsErrorOutput) {
  const std::string host = fake_host("pair-fails", "    printf 'no state \\377' >&2; exit 2", "");
  EXPECT_EQ(report_of(host), "pair-code failed: no state \xef\xbf\xbd");
}

TEST(CheckFailures, PairCodeOutputWithALogLineIsNoPayload) {
  const std::string host = fake_host("pair-log-line", "    echo starting\n" + kPrintPayload, "");
  EXPECT_EQ(report_of(host).rfind("pair-code prints the QR payload JSON: ", 0), 0u) << report_of(host);
}

TEST(CheckFailures, HostExitingBeforeTheBeaconFailsAtOnce) {
  const std::string host = fake_host("exits-early", kPrintPayload, "    echo 'starting' >&2; exit 0");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(report_of(host), "host printed the addr beacon: the host's error output ended");
  // Not the 30-second limit: the end of the host's output ends the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Log lines come before the beacon, one naming the prefix mid-line; all are
// echoed and skipped. The payload's node is the beacon's in upper case, which
// the identifier check refuses.
TEST(CheckFailures, LogLinesAreEchoedAndSkippedAndAnUpperCaseNodeIsRefused) {
  const std::string payload_upper =
      R"({"v":1,"node":")" + upper(kNode) + R"(","endpoint":"mobile-gw","token":"t"})";
  const std::string host = fake_host(
      "upper-node", "    echo '" + payload_upper + "'",
      "    echo 'log line one' >&2\n    echo 'not yet: " + kBeacon + "' >&2\n    echo '" + kBeacon +
          "' >&2\n    exec sleep 30");
  ::testing::internal::CaptureStderr();
  const std::string report = report_of(host);
  const std::string echoed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(report, "assertion `left == right` failed\n  left: \"" + kNode + "\"\n right: \"" +
                        upper(kNode) + "\"");
  EXPECT_NE(echoed.find("[host] log line one\n"), std::string::npos) << echoed;
  EXPECT_NE(echoed.find("[host] not yet: device link addr: "), std::string::npos) << echoed;
}

// A failure after the host started leaves no host process behind, and a
// scratch directory left by an earlier run is removed first.
TEST(CheckFailures, NoHostRemainsAfterAFailureAndOldScratchIsRemoved) {
  fs::create_directories(kScratch);
  std::ofstream(fs::path(kScratch) / "leftover") << "old";
  const std::string host = fake_host(
      "bad-beacon", kPrintPayload,
      "    echo $$ > \"$STUB_KIV_DIR/host.pid\"\n    echo 'device link addr: {' >&2\n"
      "    exec sleep 30");
  EXPECT_EQ(report_of(host).rfind("addr beacon parses: ", 0), 0u);
  EXPECT_FALSE(fs::exists(fs::path(kScratch) / "leftover"));
  std::ifstream pid_file(fs::path(kScratch) / "host.pid");
  pid_t pid = 0;
  ASSERT_TRUE(pid_file >> pid);
  EXPECT_NE(::kill(pid, 0), 0) << "host " << pid << " still runs";
}

}  // namespace
}  // namespace devlink::check
