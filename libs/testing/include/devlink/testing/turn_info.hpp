#pragma once
// What a relay test needs to reach a TURN server: where it listens and the
// credentials it takes.

#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace devlink::testing {

// A long-term credential (RFC 8489 section 9.2): the key is
// MD5(name ":" realm ":" password).
struct TurnUser {
  std::string name;
  std::string password;
};

struct TurnServerInfo {
  boost::asio::ip::udp::endpoint address;  // its listening socket (UDP)
  std::string realm;
  // Static users; empty when the server takes shared-secret credentials
  // instead: name "<expiry, unix seconds>:<anything>", password
  // base64(HMAC-SHA1(shared_secret, name)).
  std::vector<TurnUser> users;
  std::string shared_secret;  // empty with static users
};

}  // namespace devlink::testing
