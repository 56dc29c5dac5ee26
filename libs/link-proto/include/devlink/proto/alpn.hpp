#pragma once
// The protocol identifier of the device link: the host accepts it, a phone
// offers it when dialling. Both sides name this one constant.

#include <string_view>

namespace devlink::proto {

inline constexpr std::string_view kLinkAlpn = "kiv-mobile/link/0";

}  // namespace devlink::proto
