// host_link: the end-to-end check of the link client against the real host.
// Its one check is selectable with GoogleTest's name filter; a filter that
// does not select it builds and starts nothing.

#include <gtest/gtest.h>

#include "expect.hpp"
#include "full_rpc_check.hpp"

namespace {

TEST(HostLink, full_rpc_set_against_real_host_process) {
  // Fixed when this program was built: the host's source folder, two levels
  // above the link-client package folder, and the stub built beside it.
  const devlink::check::CheckInputs inputs{
      std::string(DEVLINK_LINK_CLIENT_PACKAGE_DIR) + "/../../host", DEVLINK_STUB_KIV_PATH};
  try {
    devlink::check::run_full_rpc_check(inputs);
  } catch (const devlink::check::CheckFailure& failure) {
    FAIL() << failure.report();
  }
}

}  // namespace
