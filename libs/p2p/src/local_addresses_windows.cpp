// The interfaces' addresses as GetAdaptersAddresses lists them.

#include <winsock2.h>
// After winsock2.h, which they need.
#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <cstring>

#include "local_addresses.hpp"

namespace devlink::p2p::detail {

namespace asio = boost::asio;

namespace {

// Microsoft's advice for the first try; the list may grow between a call
// that names the size it needs and the next, hence a few tries.
constexpr ULONG FIRST_BUFFER_SIZE = 15 * 1024;
constexpr int MAX_TRIES = 4;

void add_address(const SOCKET_ADDRESS& address, bool v4, std::vector<asio::ip::address>& out) {
  const sockaddr* sa = address.lpSockaddr;
  if (sa == nullptr) return;
  const auto length = static_cast<std::size_t>(address.iSockaddrLength);
  if (v4 && sa->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof sin);
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &sin.sin_addr, bytes.size());
    out.push_back(asio::ip::address_v4(bytes));
  } else if (!v4 && sa->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sa, sizeof sin6);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
    out.push_back(asio::ip::address_v6(bytes));
  }
}

}  // namespace

std::vector<asio::ip::address> system_interface_addresses(bool v4) {
  std::vector<asio::ip::address> out;
  const ULONG family = v4 ? AF_INET : AF_INET6;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // 8-byte units: the adapter entries hold 64-bit fields and pointers.
  std::vector<std::uint64_t> buffer;
  ULONG size = FIRST_BUFFER_SIZE;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < MAX_TRIES && result == ERROR_BUFFER_OVERFLOW; ++tries) {
    buffer.resize((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    size = static_cast<ULONG>(buffer.size() * sizeof(std::uint64_t));
    result = ::GetAdaptersAddresses(family, flags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != ERROR_SUCCESS) return out;  // ERROR_NO_DATA too: nothing listed
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
       adapter != nullptr; adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp) continue;
    for (auto* u = adapter->FirstUnicastAddress; u != nullptr; u = u->Next) {
      // Not yet confirmed unique, or found to be a duplicate: not usable.
      if (u->DadState == IpDadStateTentative || u->DadState == IpDadStateDuplicate) continue;
      add_address(u->Address, v4, out);
    }
  }
  return out;
}

}  // namespace devlink::p2p::detail
