#pragma once
// Building the host, running its pairing mode, starting its serving mode and
// waiting for its address beacon. Every failure ends the check (CheckFailure).

#include <string>

#include "devlink/p2p/address_record.hpp"
#include "devlink/process/child.hpp"
#include "devlink/proto/qr_payload.hpp"
#include "line_channel.hpp"

namespace devlink::check {

inline constexpr std::string_view kHostId = "mobile-gw";
inline constexpr std::string_view kBeaconPrefix = "device link addr: ";

// For tests that run the host somewhere else (another network namespace, with
// other settings): when set, the check runs `$HOST_LINK_HOST_WRAPPER <host>
// <arguments>` instead of `<host> <arguments>`, for pair-code and run alike.
// The wrapper should exec the host, so that the check's signals and its
// reading of the host's error output reach the host itself.
inline constexpr std::string_view kHostWrapperEnv = "HOST_LINK_HOST_WRAPPER";

// What the body is given: everything else is a literal.
struct CheckInputs {
  std::string host_source_dir;  // the host's CMake project
  std::string stub_path;        // the controlled-program stub the host drives
};

// Builds the host with the build tool (the path in CMAKE_COMMAND, else `cmake`
// from the search path): a quiet configure when the build folder is new, then
// a quiet Debug build into <host>/target/debug. Yields the executable's path
// as the folder's record names it (without checking that it exists).
std::string build_host(const std::string& host_source_dir);

// "kiv-mobile-int-<pid>" in the temporary directory.
std::string scratch_dir_path();

// The scratch directory, removed if present (any failure ignored) and created
// afresh.
std::string fresh_scratch_dir();

// Runs `<host> pair-code --id mobile-gw --state-dir <state>` and decodes its
// standard output as one pairing payload; checks v and endpoint.
proto::QrPayload run_pair_code(const std::string& host_exe, const std::string& state_dir);

// Owns the serving host. Releasing it kills the host (a forced kill) and waits
// for it, ignoring failures.
class HostGuard {
 public:
  explicit HostGuard(process::Child child) : child_(std::move(child)) {}
  HostGuard(HostGuard&&) noexcept = default;
  HostGuard& operator=(HostGuard&&) = delete;
  ~HostGuard() = default;  // process::Child kills its process group and reaps it
  pid_t pid() const { return child_.pid(); }

 private:
  process::Child child_;
};

struct ServingHost {
  HostGuard guard;
  LineReceiver lines;  // the host's error output, line by line
};

// Starts `<host> run --id mobile-gw --state-dir <state>` with the stub and the
// scratch directory in its environment, standard output on the null device and
// error output read (and echoed) by a plain thread.
ServingHost start_serving_host(const std::string& host_exe, const std::string& state_dir,
                               const std::string& stub_path, const std::string& scratch_dir);

// Waits at most 30 seconds for the line "device link addr: <json>" and decodes
// the address record; other lines are skipped.
p2p::AddressRecord wait_for_beacon(LineReceiver& lines);

}  // namespace devlink::check
