#pragma once
// The name of the endpoint service and the failure type of its operations.

#include <string>
#include <string_view>

#include "devlink/result.hpp"

namespace devlink::p2p {

// One word naming the service; callers put "p2p: " before a bind failure text.
inline constexpr std::string_view SERVICE_NAME = "p2p";

// Every expected failure of this layer (bind, dial, accept, open, close info) is
// a short lowercase text; stream operations use devlink::IoError instead.
template <class T>
using P2pResult = Result<T, std::string>;

}  // namespace devlink::p2p
