#pragma once
// The answer to a request the state database failed: the error's text goes
// to the log, the peer learns only which request failed.

#include <string_view>

#include "devlink/proto/response.hpp"
#include "state/state_errc.hpp"

namespace kiv_host {

devlink::proto::Response database_error(std::string_view what, const StateError& error);

}  // namespace kiv_host
