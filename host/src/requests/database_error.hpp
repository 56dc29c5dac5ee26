#pragma once
// The answer to a request the state database failed: the detail goes to the
// log, the peer learns only which request failed.

#include <string>
#include <string_view>

#include "devlink/proto/response.hpp"

namespace kiv_host {

devlink::proto::Response database_error(std::string_view what, const std::string& detail);

}  // namespace kiv_host
