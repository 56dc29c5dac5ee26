#pragma once
// The error codes of the endpoint layer. Code inside and above the layer
// decides by code; the text that goes with a failure is for people and is
// passed on unchanged (callers put their own prefix before it).
//
// A code's message is the failure's whole text where that text is fixed
// ("endpoint closed"); where it has a variable part (an address, a peer's
// code, a close reason) the failure carries its own text and the message
// names the kind only.

#include <iosfwd>
#include <string>
#include <system_error>

namespace devlink::p2p {

enum class errc {
  // Fixed texts.
  endpoint_closed = 1,   // "endpoint closed"
  operation_cancelled,   // "operation cancelled"
  no_connection,         // "no connection"
  not_established,       // "connection not established"
  accepts_no_protocols,  // "endpoint accepts no protocols"
  invalid_alpn,          // "alpn must be 1 to 255 bytes"
  no_address,            // "address record has no address"
  invalid_timeouts,      // "timeouts must be positive"
  stream_not_open,       // "stream not open"
  stream_finished,       // "stream already finished"
  read_in_progress,      // "read already in progress"
  write_in_progress,     // "write already in progress" / "write in progress"
  ack_wait_in_progress,  // "acknowledgement wait already in progress"
  stream_reset,          // "stream reset" (this side dropped its half)
  stream_closed,         // "stream closed"
  // Texts with a variable part.
  stream_reset_by_peer,    // "stream reset by peer: code N"
  stream_stopped_by_peer,  // "stream stopped by peer[: code N]"
  connection_closed,    // the close's text: "connection closed by peer: ..." / "... locally: ..."
  connection_lost,      // "connection lost: ..." (idle timeout, unreachable, ...)
  connection_failed,    // "connection failed: <quic error>"
  handshake_timed_out,  // "handshake timed out: no answer from <addr> within N ms"
  connection_refused,   // "connection refused by <addr> (nothing listens there)"
  peer_key_mismatch,    // "server key mismatch: got <hex> expected <hex>"
  peer_certificate_invalid,  // "peer sent no certificate", "peer key is not an ed25519 key", ...
  handshake_refused,         // "handshake refused by peer: <alert> (tls alert N)"
  tls_failed,                // "tls handshake failed: <alert>", "tls setup failed: ..."
  quic_version_mismatch,     // "handshake failed: peer does not speak quic version 1"
  setup_failed,              // "quic setup failed: ...", "cannot open udp socket: ..."
  bind_failed,               // "cannot bind <addr>: <reason>", "cannot reach <addr>: ..."
  invalid_key,               // "invalid key...", "cannot generate key: ..."
  key_file,                  // "cannot read key file ...", "cannot write key file ..."
  invalid_address,           // "bad socket address ...", "address record: ..."
  invalid_endpoint_id,       // "endpoint id must be ..."
  certificate_failed,        // "cannot make certificate: ...", "cannot use certificate: ..."
  several_failed,            // a dial to several addresses: each one's text, joined by "; "
  relay_failed,              // "relay <addr> ...": an allocation failed or was lost
  no_relay_credentials,      // "no credentials for relay <addr> (set DEVLINK_RELAY)"
  invalid_relay_setting,     // "DEVLINK_RELAY: entry N: <why>"
  lookup_failed,             // "lookup of <name>: <cause>"
  publish_failed,            // "publish <name> to <addr>: <cause>"
  invalid_lookup_setting,    // "DEVLINK_LOOKUP: <field>: <why>"
};

const std::error_category& p2p_category();

inline std::error_code make_error_code(errc e) {
  return {static_cast<int>(e), p2p_category()};
}

// The failure of an endpoint-layer operation: its code and its exact text.
struct P2pError {
  std::error_code code;
  std::string text;

  bool is(errc e) const { return code == make_error_code(e); }
};

// A failure whose text is the code's message.
P2pError p2p_error(errc e);
// A failure with its own text (a variable part).
P2pError p2p_error(errc e, std::string text);

// Writes the text (for logs and test diagnostics).
std::ostream& operator<<(std::ostream& out, const P2pError& error);

}  // namespace devlink::p2p

template <>
struct std::is_error_code_enum<devlink::p2p::errc> : std::true_type {};
