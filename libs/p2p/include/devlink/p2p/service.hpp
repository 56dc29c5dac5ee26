#pragma once
// The name of the endpoint service and the failure type of its operations.

#include <string_view>

#include "devlink/p2p/errc.hpp"
#include "devlink/result.hpp"

namespace devlink::p2p {

// One word naming the service; callers put "p2p: " before a bind failure text.
inline constexpr std::string_view kServiceName = "p2p";

// Every expected failure of this layer (bind, dial, accept, open, close info) is
// a code and a short lowercase text (errc.hpp); stream operations use
// devlink::IoError, whose `code` carries the same codes.
template <class T>
using P2pResult = Result<T, P2pError>;

}  // namespace devlink::p2p
