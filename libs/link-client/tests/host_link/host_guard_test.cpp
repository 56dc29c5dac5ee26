// The check's hold on a real serving host (the workspace's own build of it),
// on every system: the beacon names the paired node, and releasing the
// HostGuard, as unwinding after a failed expectation does, leaves no host
// process behind (a process group on POSIX, a job object on Windows).

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include <string>

#include <gtest/gtest.h>

#include "devlink/testing/scoped_dir.hpp"
#include "host_launch.hpp"

namespace devlink::check {
namespace {

bool process_alive(long long pid) {
#ifdef _WIN32
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  const bool alive = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return alive;
#else
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
#endif
}

TEST(HostGuard, ReleasingItEndsTheServingHost) {
  const devlink::testing::ScopedDir scratch(devlink::testing::per_test_path("host-guard"));
  const std::string state = (scratch.path() / "state").string();
  const proto::QrPayload pairing = run_pair_code(KIV_MOBILE_HOST_PATH, state);
  long long pid = 0;
  {
    ServingHost host =
        start_serving_host(KIV_MOBILE_HOST_PATH, state, STUB_KIV_PATH, scratch.str());
    pid = host.guard.pid();
    ASSERT_TRUE(process_alive(pid));
    const p2p::AddressRecord address = wait_for_beacon(host.lines);
    EXPECT_EQ(address.id.to_string(), pairing.node);
  }
  EXPECT_FALSE(process_alive(pid)) << "host " << pid << " still runs";
}

}  // namespace
}  // namespace devlink::check
