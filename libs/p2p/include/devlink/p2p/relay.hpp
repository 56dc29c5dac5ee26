#pragma once
// Relay settings: the TURN servers (RFC 8656) an endpoint may use, with its
// credentials for each. An accepting endpoint keeps an allocation on every
// one and lists it in its address record; a dialling endpoint allocates on
// the relay a record names when no direct path answers.
//
// Passwords and shared secrets live only here and in the allocation's key:
// no failure text, log line, record or command line carries them.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devlink/p2p/address_record.hpp"
#include "devlink/p2p/service.hpp"

namespace devlink::p2p {

// The environment variable the default settings read relays from.
inline constexpr std::string_view kRelayEnv = "DEVLINK_RELAY";

struct RelayServer {
  SocketAddress address;
  // Long-term credentials. With `shared_secret` set, `username` is the name
  // the secret's owner gave this client and the credentials are made per
  // allocation (the REST form: "<expiry>:<username>" with
  // base64(HMAC-SHA1(secret, that))), and `password` is unused.
  std::string username;
  std::string password;
  std::optional<std::string> shared_secret;
};

// Parses the setting's text: entries separated by spaces, tabs, newlines or
// commas, each
//   turn://USER:PASSWORD@HOST:PORT          long-term credentials
//   turn://USER@HOST:PORT?secret=SECRET     the shared-secret form
// HOST is an IPv4 address or an IPv6 address in brackets; USER, PASSWORD and
// SECRET may hold any byte as %XX. Failures name the entry by its position,
// never its text (it holds a secret): "DEVLINK_RELAY: entry 2: <why>".
P2pResult<std::vector<RelayServer>> parse_relay_setting(std::string_view text);

// The relays of the default settings: DEVLINK_RELAY parsed, none when unset.
P2pResult<std::vector<RelayServer>> relays_from_environment();

// How an allocation is kept. The defaults suit every TURN server that keeps
// the RFC's lifetimes (permissions 300 s, channels 600 s).
struct RelayTiming {
  // Asked for in Allocate and Refresh; the server may grant less. A refresh
  // goes out a minute before the granted lifetime ends (halfway for short ones).
  std::chrono::seconds lifetime{600};
  std::chrono::seconds permission_refresh{240};
  std::chrono::seconds channel_refresh{540};
  // A request unanswered this long fails its allocation; retransmissions go
  // out after 250 ms, doubling.
  std::chrono::milliseconds request_timeout{5000};
  // After a failed or lost allocation, the next try waits this long at
  // first, doubling up to `retry_max`.
  std::chrono::milliseconds retry_first{1000};
  std::chrono::milliseconds retry_max{60'000};
};

// What happened to one of an accepting endpoint's allocations.
struct RelayEvent {
  enum class Kind {
    allocated,  // `relayed` holds the relayed address, now in the record
    failed,     // `text` says why; the next try is in `retry_in`
  };
  Kind kind{};
  SocketAddress server;
  SocketAddress relayed;
  std::string text;
  std::chrono::milliseconds retry_in{0};
};

}  // namespace devlink::p2p
