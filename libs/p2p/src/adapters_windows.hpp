#pragma once
// The system's network adapters as GetAdaptersAddresses lists them (Windows
// only): the interfaces' addresses and their DNS servers come from here.

#include <winsock2.h>
// After winsock2.h, which they need.
#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace devlink::p2p::detail {

// The listing's memory, 8-byte units (the entries hold 64-bit fields and
// pointers). Empty when the system lists nothing or the call failed.
class AdapterList {
 public:
  AdapterList(ULONG family, ULONG flags) {
    // Microsoft's advice for the first try; the list may grow between a call
    // that names the size it needs and the next, hence a few tries.
    ULONG size = 15 * 1024;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int tries = 0; tries < 4 && result == ERROR_BUFFER_OVERFLOW; ++tries) {
      buffer_.resize((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
      size = static_cast<ULONG>(buffer_.size() * sizeof(std::uint64_t));
      result = ::GetAdaptersAddresses(
          family, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer_.data()), &size);
    }
    if (result != ERROR_SUCCESS) buffer_.clear();  // ERROR_NO_DATA too: nothing listed
  }

  const IP_ADAPTER_ADDRESSES* first() const {
    return buffer_.empty() ? nullptr
                           : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer_.data());
  }

 private:
  std::vector<std::uint64_t> buffer_;
};

// An adapter's IPv4 or IPv6 address; nothing for another family or a short entry.
inline std::optional<boost::asio::ip::address> to_address(const SOCKET_ADDRESS& address) {
  const sockaddr* sa = address.lpSockaddr;
  if (sa == nullptr) return std::nullopt;
  const auto length = static_cast<std::size_t>(address.iSockaddrLength);
  if (sa->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof sin);
    boost::asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &sin.sin_addr, bytes.size());
    return boost::asio::ip::address_v4(bytes);
  }
  if (sa->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sa, sizeof sin6);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
    return boost::asio::ip::address_v6(bytes);  // no scope id: link-local ones are not used
  }
  return std::nullopt;
}

}  // namespace devlink::p2p::detail
