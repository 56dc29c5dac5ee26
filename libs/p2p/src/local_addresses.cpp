// Which of the system's interface addresses an endpoint advertises.

#include "local_addresses.hpp"

#include <algorithm>

namespace devlink::p2p::detail {

namespace asio = boost::asio;

namespace {

bool advertisable(const asio::ip::address& a, bool v4) {
  if (a.is_v4() != v4 || a.is_unspecified() || a.is_multicast()) return false;
  if (a.is_v4()) return (a.to_v4().to_uint() & 0xffff0000u) != 0xa9fe0000u;  // 169.254.0.0/16
  // fe80::/10; IPv4-mapped addresses name no IPv6 interface.
  return !a.to_v6().is_link_local() && !a.to_v6().is_v4_mapped();
}

}  // namespace

std::vector<asio::ip::address> advertised_addresses(const std::vector<asio::ip::address>& listed,
                                                    bool v4) {
  std::vector<asio::ip::address> out;
  for (const auto& a : listed) {
    if (advertisable(a, v4) && std::find(out.begin(), out.end(), a) == out.end()) {
      out.push_back(a);
    }
  }
  auto loopback =
      std::stable_partition(out.begin(), out.end(), [](const auto& a) { return !a.is_loopback(); });
  if (loopback == out.end()) {
    out.push_back(v4 ? asio::ip::address(asio::ip::address_v4::loopback())
                     : asio::ip::address(asio::ip::address_v6::loopback()));
    loopback = out.end() - 1;
  }
  if (out.size() > kMaxLocalAddresses) {
    // Everything from the first loopback address on is loopback: when it
    // would be cut, it takes the last place instead.
    const auto first_loopback = static_cast<std::size_t>(loopback - out.begin());
    if (first_loopback >= kMaxLocalAddresses) {
      out[kMaxLocalAddresses - 1] = out[first_loopback];
    }
    out.resize(kMaxLocalAddresses);
  }
  return out;
}

std::vector<asio::ip::address> local_unicast_addresses(bool v4) {
  return advertised_addresses(system_interface_addresses(v4), v4);
}

}  // namespace devlink::p2p::detail
