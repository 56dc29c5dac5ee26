#pragma once
// The addresses an endpoint bound to an unspecified address (0.0.0.0 or ::)
// advertises: the unicast addresses of this machine's interfaces that are up.
//
// Two layers: the system's listing (getifaddrs on POSIX, GetAdaptersAddresses
// on Windows; one of local_addresses_posix.cpp / local_addresses_windows.cpp
// is built) and a choice of which of the listed addresses to advertise and in
// what order, shared by both and testable without touching the system.

#include <cstddef>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace devlink::p2p::detail {

// At most this many addresses are advertised: the record goes into one log
// line and a dial tries its addresses one after another, so a machine with
// very many interfaces must not make either unbounded.
inline constexpr std::size_t kMaxLocalAddresses = 16;

// The addresses of the interfaces that are up, of one family (IPv4 when `v4`,
// else IPv6), as the system lists them and in its order, IPv6 ones without a
// scope id. Empty when the system cannot list them.
std::vector<boost::asio::ip::address> system_interface_addresses(bool v4);

// Of `listed`, the addresses to advertise for the family: only unicast
// addresses of that family (no unspecified, multicast or link-local one:
// 169.254.0.0/16, fe80::/10), each once, in the listed order but with the
// loopback ones last. The family's loopback address is added when no
// loopback address is listed, so the endpoint stays dialable on this
// machine even when the system lists nothing. At most kMaxLocalAddresses,
// the last one always a loopback address: beyond that the later
// non-loopback addresses are left out.
std::vector<boost::asio::ip::address> advertised_addresses(
    const std::vector<boost::asio::ip::address>& listed, bool v4);

// advertised_addresses(system_interface_addresses(v4), v4).
std::vector<boost::asio::ip::address> local_unicast_addresses(bool v4);

}  // namespace devlink::p2p::detail
