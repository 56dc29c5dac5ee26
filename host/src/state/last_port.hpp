#pragma once
// The port the link endpoint had the last time it served from a state
// directory, kept there, so that `run` without --bind comes back on it when
// it is free and a paired phone's saved address survives a restart.

#include <cstdint>
#include <optional>
#include <string>

#include "state/state_dir.hpp"

namespace kiv_host {

// The port kept in the state directory; nothing when none is kept, or what
// is kept is not a port (it is then replaced after the next bind).
std::optional<std::uint16_t> load_last_port(const StateDir& state);

// Keeps `port` for the next run; the reason when it could not be kept.
std::optional<std::string> save_last_port(const StateDir& state, std::uint16_t port);

}  // namespace kiv_host
