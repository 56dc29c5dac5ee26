// The DNS servers of the adapters that are up, as GetAdaptersAddresses lists them.

#include <algorithm>

#include "../adapters_windows.hpp"
#include "system_servers.hpp"

namespace devlink::p2p::detail::dns {

namespace {

constexpr unsigned short kDnsPort = 53;
constexpr std::size_t kMaxServers = 8;

}  // namespace

std::vector<SocketAddress> system_servers() {
  std::vector<SocketAddress> out;
  // Only each adapter's DNS server list is read, so the other address lists are left out of the
  // query. AF_UNSPEC keeps both IPv4 and IPv6.
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_UNICAST;
  AdapterList adapters(AF_UNSPEC, flags);
  for (auto* adapter = adapters.first(); adapter != nullptr; adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp) continue;
    for (auto* s = adapter->FirstDnsServerAddress; s != nullptr; s = s->Next) {
      auto address = to_address(s->Address);
      if (!address) continue;
      SocketAddress server(*address, kDnsPort);
      // Two adapters may name the same server: it keeps its first place, so the order follows the
      // adapters. Once the cap is reached the loops run on but add nothing.
      if (out.size() < kMaxServers && std::find(out.begin(), out.end(), server) == out.end()) {
        out.push_back(server);
      }
    }
  }
  return out;
}

}  // namespace devlink::p2p::detail::dns
