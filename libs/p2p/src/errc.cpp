/*
 * Gives the library's error values a std::error_category with a fixed text per listed value, and
 * builds the P2pError that failed results carry. A P2pError pairs a code, for callers to compare,
 * with a text, for people to read. Built from an errc alone, it takes the code's own message as
 * its text; built with a string, it keeps the same code and shows that string instead, which is
 * how a caller adds detail such as a position. Apart from the one category object nothing is
 * shared between calls, and they may come in any order.
 */
#include "devlink/p2p/errc.hpp"

#include <ostream>

namespace devlink::p2p {

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "p2p"; }
  std::string message(int value) const override {
    // There is no default case on purpose of the switch: a compiler that warns about unhandled
    // enumerators then points here when errc gains a value without a text.
    switch (static_cast<errc>(value)) {
      case errc::endpoint_closed:
        return "endpoint closed";
      case errc::operation_cancelled:
        return "operation cancelled";
      case errc::no_connection:
        return "no connection";
      case errc::not_established:
        return "connection not established";
      case errc::accepts_no_protocols:
        return "endpoint accepts no protocols";
      case errc::invalid_alpn:
        return "alpn must be 1 to 255 bytes";
      case errc::no_address:
        return "address record has no address";
      case errc::invalid_timeouts:
        return "timeouts must be positive";
      case errc::stream_not_open:
        return "stream not open";
      case errc::stream_finished:
        return "stream already finished";
      case errc::read_in_progress:
        return "read already in progress";
      case errc::write_in_progress:
        return "write already in progress";
      case errc::ack_wait_in_progress:
        return "acknowledgement wait already in progress";
      case errc::stream_reset:
        return "stream reset";
      case errc::stream_closed:
        return "stream closed";
      case errc::stream_reset_by_peer:
        return "stream reset by peer";
      case errc::stream_stopped_by_peer:
        return "stream stopped by peer";
      case errc::connection_closed:
        return "connection closed";
      case errc::connection_lost:
        return "connection lost";
      case errc::connection_failed:
        return "connection failed";
      case errc::handshake_timed_out:
        return "handshake timed out";
      case errc::connection_refused:
        return "connection refused";
      case errc::peer_key_mismatch:
        return "server key mismatch";
      case errc::peer_certificate_invalid:
        return "peer certificate invalid";
      case errc::handshake_refused:
        return "handshake refused by peer";
      case errc::tls_failed:
        return "tls failed";
      case errc::quic_version_mismatch:
        return "handshake failed: peer does not speak quic version 1";
      case errc::setup_failed:
        return "setup failed";
      case errc::bind_failed:
        return "cannot bind";
      case errc::invalid_key:
        return "invalid key";
      case errc::key_file:
        return "key file error";
      case errc::invalid_address:
        return "bad address";
      case errc::invalid_endpoint_id:
        return "bad endpoint id";
      case errc::certificate_failed:
        return "certificate error";
      case errc::several_failed:
        return "every address failed";
      case errc::relay_failed:
        return "relay failed";
      case errc::no_relay_credentials:
        return "no credentials for the relay";
      case errc::invalid_relay_setting:
        return "bad relay setting";
      case errc::lookup_failed:
        return "lookup failed";
      case errc::publish_failed:
        return "publication failed";
      case errc::invalid_lookup_setting:
        return "bad lookup setting";
    }
    // Reached for an integer that matches no case above; a std::error_code can hold any int with
    // this category, so the function still needs an answer.
    return "unknown p2p error";
  }
};

}  // namespace

// Error categories compare by address, so codes match only if they all refer to this one object.
// Being a function-local static, it is built at the first call, under the language's thread-safe
// initialisation, and is ready even for other static initialisers.
const std::error_category& p2p_category() {
  static const Category category;
  return category;
}

P2pError p2p_error(errc e) {
  return {make_error_code(e), make_error_code(e).message()};
}

P2pError p2p_error(errc e, std::string text) {
  return {make_error_code(e), std::move(text)};
}

// Prints the text only; a log that needs the numeric value or the category name has to write the
// code separately.
std::ostream& operator<<(std::ostream& out, const P2pError& error) {
  return out << error.text;
}

}  // namespace devlink::p2p
