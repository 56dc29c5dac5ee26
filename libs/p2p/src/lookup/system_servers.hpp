#pragma once
// The DNS servers the system itself asks: resolv.conf's nameserver lines, or
// on Windows the DNS servers of the adapters that are up. A resolver without
// servers of its own asks these, in this order.

#include <vector>

#include "devlink/p2p/address_record.hpp"

namespace devlink::p2p::detail::dns {

std::vector<SocketAddress> system_servers();

}  // namespace devlink::p2p::detail::dns
