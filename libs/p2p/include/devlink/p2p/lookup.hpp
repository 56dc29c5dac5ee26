#pragma once
// Address lookup: an endpoint's record, signed with its own key and
// time-stamped, published as a TXT record in a DNS zone by an authenticated
// dynamic update (RFC 2136 with TSIG), and found by the identifier alone
// through ordinary DNS resolvers.
//
// The record's name is the identifier in base32 (lowercase, no padding: one
// 52-character label) under the zone. A resolver accepts an answer only when
// the signature verifies against the identifier it asked for, and of several
// such answers takes the newest, so neither the zone's operator nor a forged
// answer can send a dialler elsewhere.
//
// The TSIG secret lives only here and in the update's MAC: no failure text,
// log line, record or command line carries it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "devlink/byte_stream.hpp"
#include "devlink/p2p/address_record.hpp"
#include "devlink/p2p/endpoint_id.hpp"
#include "devlink/p2p/secret_key.hpp"
#include "devlink/p2p/service.hpp"

namespace devlink::p2p {

// The environment variable the default settings read lookup settings from.
inline constexpr std::string_view kLookupEnv = "DEVLINK_LOOKUP";

// A TSIG key (HMAC-SHA256), as `keymgr -t NAME hmac-sha256` makes one.
struct LookupKey {
  std::string name;
  std::vector<std::uint8_t> secret;
};

struct LookupSettings {
  // The zone records live under, e.g. "nodes.example.org".
  std::string zone;
  // Where a publisher sends its updates, and the key it signs them with.
  // Both or neither: without them an endpoint only resolves.
  std::optional<SocketAddress> update_server;
  std::optional<LookupKey> key;
  // The servers a resolver asks, in order; empty: the system's own
  // (resolv.conf, or the adapters' DNS servers on Windows).
  std::vector<SocketAddress> servers;
};

// Parses the setting's text: fields separated by spaces, tabs or newlines,
//   zone=ZONE                          required
//   update=HOST:PORT                   a publisher's server, with key=
//   key=hmac-sha256:NAME:BASE64SECRET  the line `keymgr -t NAME hmac-sha256` prints
//   server=HOST:PORT                   a server to ask (repeatable)
// HOST is an IPv4 address or an IPv6 address in brackets. Failures name the
// field, never the secret: "DEVLINK_LOOKUP: key: <why>".
P2pResult<LookupSettings> parse_lookup_setting(std::string_view text);

// The lookup settings of the default settings: DEVLINK_LOOKUP parsed, none
// when unset or empty.
P2pResult<std::optional<LookupSettings>> lookup_from_environment();

struct LookupTiming {
  // The record's time to live in resolvers' caches.
  std::chrono::seconds ttl{60};
  // A publisher signs and sends its record again this often, even unchanged,
  // so a resolver can tell a live host from a stale record.
  std::chrono::seconds republish{1800};
  // One query or update unanswered this long fails; datagrams go out again
  // after 250 ms, doubling.
  std::chrono::milliseconds request_timeout{3000};
  // After a failed publication, the next try waits this long at first,
  // doubling up to `retry_max`.
  std::chrono::milliseconds retry_first{1000};
  std::chrono::milliseconds retry_max{60'000};
};

// A record found by lookup, and when its endpoint signed it.
struct FoundRecord {
  AddressRecord record;
  std::chrono::system_clock::time_point signed_at;
};

// The DNS name an identifier's record has under `zone`.
std::string lookup_name(const EndpointId& id, std::string_view zone);

// Asks the settings' servers (or the system's) for `id`'s record. Failures
// (code lookup_failed): "lookup of <name>: <cause>", the cause one of
// "no such name", "no record signed by <id>", "no answer from <addr> within
// <N> ms", "<addr> answered <RCODE>", "<addr> is unreachable (nothing listens
// there)", "no DNS server configured"; with several servers each one's cause
// as "<addr>: <cause>" joined by "; ".
Awaitable<P2pResult<FoundRecord>> lookup_address_record(boost::asio::any_io_executor executor,
                                                        LookupSettings settings, EndpointId id,
                                                        LookupTiming timing = {});

// Signs `record` with `key` and replaces the record under the zone with it
// by one update to the settings' update server. Failures (code
// publish_failed): "publish <name> to <addr>: <cause>", the cause one of
// "refused (<RCODE>, TSIG <error>)", "<RCODE>", "no answer within <N> ms",
// "unreachable (nothing listens there)", "answer not signed with our key".
Awaitable<P2pResult<bool>> publish_address_record(boost::asio::any_io_executor executor,
                                                  LookupSettings settings, SecretKey key,
                                                  AddressRecord record, LookupTiming timing = {});

// What happened to an accepting endpoint's publication.
struct LookupEvent {
  enum class Kind {
    published,  // `text` names the DNS name and the server
    failed,     // `text` says why; the next try is in `retry_in`
  };
  Kind kind{};
  std::string text;
  std::chrono::milliseconds retry_in{0};
};

}  // namespace devlink::p2p
