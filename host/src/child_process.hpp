#pragma once
// The host starts the controlled program's processes with the workspace's
// launcher: own process group, death with the host, clean signals and
// descriptors, bounded capture (see devlink/process/child.hpp).

#include "devlink/process/child.hpp"

namespace kiv_host {

using devlink::process::Captured;
using devlink::process::CaptureLimits;
using devlink::process::Child;
using devlink::process::ExitStatus;
using devlink::process::launch;
using devlink::process::LaunchOptions;
using devlink::process::run_captured;
#ifndef _WIN32
using devlink::process::set_child_umask;
#endif
using devlink::process::Stdio;
using devlink::process::UniqueFd;

}  // namespace kiv_host
