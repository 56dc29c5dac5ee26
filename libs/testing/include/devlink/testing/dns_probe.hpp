#pragma once
// Whether a DNS server serves a zone: the readiness check of the test's Knot
// DNS (dns_server.hpp). A bare query for the zone's SOA (RFC 1035: 12-byte
// header, one question, no EDNS) goes out over UDP every 20 ms with one id
// until an authoritative answer to it comes back or the wait is over. A
// server still binding its sockets drops the datagrams silently, and one that
// listens before its zone is loaded answers without the record: neither
// counts.

#include <chrono>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

namespace devlink::testing {

// True when `server` answered the SOA query for `zone` (a name without the
// final dot, e.g. "nodes.test") with NOERROR and at least one answer record
// within `wait` (at least one query is sent). False also for a name that is
// not a valid DNS name.
bool dns_soa_answered(const boost::asio::ip::udp::endpoint& server, std::string_view zone,
                      std::chrono::milliseconds wait);

}  // namespace devlink::testing
