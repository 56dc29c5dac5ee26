// The interfaces' addresses as GetAdaptersAddresses lists them.

#include "adapters_windows.hpp"
#include "local_addresses.hpp"

namespace devlink::p2p::detail {

namespace asio = boost::asio;

std::vector<asio::ip::address> system_interface_addresses(bool v4) {
  std::vector<asio::ip::address> out;
  const ULONG family = v4 ? AF_INET : AF_INET6;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  AdapterList adapters(family, flags);
  for (auto* adapter = adapters.first(); adapter != nullptr; adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp) continue;
    for (auto* u = adapter->FirstUnicastAddress; u != nullptr; u = u->Next) {
      // Not yet confirmed unique, or found to be a duplicate: not usable.
      if (u->DadState == IpDadStateTentative || u->DadState == IpDadStateDuplicate) continue;
      auto address = to_address(u->Address);
      if (address && address->is_v4() == v4) out.push_back(*address);
    }
  }
  return out;
}

}  // namespace devlink::p2p::detail
