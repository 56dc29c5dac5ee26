#include "host_launch.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include "devlink/proto/json.hpp"
#include "devlink/utf8.hpp"
#include "expect.hpp"
#include "host_output.hpp"

namespace devlink::check {
namespace fs = std::filesystem;
namespace {

#ifdef _WIN32
constexpr char kPathSeparator = ';';
constexpr std::string_view kExeSuffix = ".exe";
bool is_program(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}
#else
constexpr char kPathSeparator = ':';
constexpr std::string_view kExeSuffix = "";
bool is_program(const std::string& path) {
  return ::access(path.c_str(), X_OK) == 0;
}
#endif

// The build tool named by CMAKE_COMMAND (when set and valid UTF-8), else
// `cmake` looked up on the search path (the launcher itself does no lookup).
std::string build_tool() {
  if (const char* named = std::getenv("CMAKE_COMMAND"); named && *named && utf8::is_valid(named)) {
    return named;
  }
  const std::string name = "cmake" + std::string(kExeSuffix);
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const auto sep = rest.find(kPathSeparator);
      const std::string dir(rest.substr(0, sep));
      rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
      const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
      if (is_program(candidate)) return candidate;
    }
  }
  return name;
}

#ifdef _WIN32
constexpr bool kBuildsForWindows = true;
#else
constexpr bool kBuildsForWindows = false;
#endif

// What the host project records in a build folder it configured
// (host/CMakeLists.txt writes it): the system the folder targets and the
// program's path relative to the folder.
struct HostBuildRecord {
  std::string system;
  std::string program;
};

// The folder's record; nothing when the folder holds none (never configured,
// or configured by a host project that wrote none) or an incomplete one.
std::optional<HostBuildRecord> read_build_record(const fs::path& build_dir) {
  std::ifstream in(build_dir / "kiv-mobile-host-build.txt");
  HostBuildRecord record;
  for (std::string line; std::getline(in, line);) {
    constexpr std::string_view kSystem = "system=";
    constexpr std::string_view kProgram = "program=";
    if (line.rfind(kSystem, 0) == 0) record.system = line.substr(kSystem.size());
    if (line.rfind(kProgram, 0) == 0) record.program = line.substr(kProgram.size());
  }
  if (record.system.empty() || record.program.empty()) return std::nullopt;
  return record;
}

// Runs the build tool in the host folder, inheriting the check's streams.
// A tool that cannot be started ends the check; the result is its success.
bool run_build_step(const std::string& tool, const std::string& host_dir,
                    std::vector<std::string> args) {
  process::LaunchOptions options;
  options.program = tool;
  options.args = std::move(args);
  options.in = options.out = options.err = process::Stdio::Inherit;
  options.working_directory = host_dir;
  std::fflush(nullptr);
  auto started = process::launch(options);
  if (!started)
    fail_check("running the build tool's build for the host failed: " + started.error());
  return started->wait().success();
}

// The host's command line: the host itself, or, when HOST_LINK_HOST_WRAPPER
// names a program, that program with the host's path and arguments after it.
void set_host_command(process::LaunchOptions& options, const std::string& host_exe,
                      std::vector<std::string> args) {
  const char* wrapper = std::getenv(std::string(kHostWrapperEnv).c_str());
  if (wrapper && *wrapper && utf8::is_valid(wrapper)) {
    options.program = wrapper;
    args.insert(args.begin(), host_exe);
  } else {
    options.program = host_exe;
  }
  options.args = std::move(args);
}

}  // namespace

std::string build_host(const std::string& host_source_dir) {
  const std::string tool = build_tool();
  const std::string build_dir = "target/debug";
  const fs::path build_path = fs::path(host_source_dir) / build_dir;
  bool ok = true;
  // Builds for Linux and for Windows (a cross build, run under wine) share the
  // folder, one at a time: a folder configured for the other system, or one
  // without the host's record, is removed and configured afresh.
  const std::optional<HostBuildRecord> found = read_build_record(build_path);
  if (!found || (found->system == "Windows") != kBuildsForWindows) {
    std::error_code ignored;
    fs::remove_all(build_path, ignored);
    ok = run_build_step(tool, host_source_dir,
                        {"-S", ".", "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Debug",
                         "--log-level=WARNING"});
  }
  ok = ok && run_build_step(tool, host_source_dir,
                            {"--build", build_dir, "--target", "kiv-mobile-host", "--", "--quiet"});
  // The build may have configured the folder again: its record now says
  // where the program is.
  const std::optional<HostBuildRecord> built = ok ? read_build_record(build_path) : std::nullopt;
  if (!built) fail_check("host build failed");
  return host_source_dir + "/" + build_dir + "/" + built->program;
}

std::string scratch_dir_path() {
  return (fs::temp_directory_path() / ("kiv-mobile-int-" + std::to_string(::getpid()))).string();
}

std::string fresh_scratch_dir() {
  const fs::path dir = scratch_dir_path();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  std::error_code created;
  fs::create_directories(dir, created);
  if (created) fail_check("creating " + dir.string() + ": " + created.message());
  return dir.string();
}

proto::QrPayload run_pair_code(const std::string& host_exe, const std::string& state_dir) {
  process::LaunchOptions options;
  set_host_command(options, host_exe,
                   {"pair-code", "--id", std::string(kHostId), "--state-dir", state_dir});
  // The check sets no time limit of its own on pairing; this bound only keeps a
  // hung host from stalling forever.
  process::CaptureLimits limits;
  limits.timeout = std::chrono::minutes(5);
  auto ran = process::run_captured(options, limits);
  if (!ran) fail_check("pair-code runs: " + ran.error());
  if (!ran->status.success()) fail_check("pair-code failed: " + utf8::to_valid_lossy(ran->err));

  proto::QrPayload payload =
      must(proto::decode_qr_payload(ran->out), "pair-code prints the QR payload JSON");
  expect_eq(payload.v, 1u);
  expect_eq(payload.endpoint, kHostId);
  return payload;
}

ServingHost start_serving_host(const std::string& host_exe, const std::string& state_dir,
                               const std::string& stub_path, const std::string& scratch_dir) {
  process::LaunchOptions options;
  set_host_command(options, host_exe,
                   {"run", "--id", std::string(kHostId), "--state-dir", state_dir});
  options.in = process::Stdio::Inherit;
  options.out = process::Stdio::Null;
  options.err = process::Stdio::Pipe;
  options.extra_env = {{"KIV_MOBILE_KIV_PROGRAM", stub_path}, {"STUB_KIV_DIR", scratch_dir}};
  std::fflush(nullptr);
  auto started = process::launch(options);
  if (!started) fail_check("host spawns: " + started.error());
  process::UniqueFd err = std::move(started->err);
  HostGuard guard(std::move(started).value());
  auto [sender, receiver] = make_line_channel();
  start_host_output_reader(std::move(err), std::move(sender));
  return ServingHost{std::move(guard), std::move(receiver)};
}

p2p::AddressRecord wait_for_beacon(LineReceiver& lines) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto now = Clock::now();
    const auto remaining = now < deadline ? deadline - now : Clock::duration::zero();
    LineReceiver::Received got = lines.receive_for(remaining);
    if (got.status == LineReceiver::Status::Timeout) {
      fail_check("host printed the addr beacon: no beacon within 30 s");
    }
    if (got.status == LineReceiver::Status::Disconnected) {
      fail_check("host printed the addr beacon: the host's error output ended");
    }
    if (got.line.rfind(kBeaconPrefix, 0) == 0) {
      return must(
          p2p::AddressRecord::from_json(std::string_view(got.line).substr(kBeaconPrefix.size())),
          "addr beacon parses");
    }
  }
}

}  // namespace devlink::check
