#pragma once
// Checks every system's launcher makes before starting anything.

#include "devlink/process/child.hpp"

namespace devlink::process {

// Whether any text of `options` holds a NUL: the child would get it cut short.
bool holds_nul(const LaunchOptions& options);

}  // namespace devlink::process
