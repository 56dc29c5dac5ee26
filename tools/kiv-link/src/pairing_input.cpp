/*
 * Turns the pairing input a user gives into checked values, every failure coming back as a
 * PairingInputError. read_payload_file yields raw text, decode_payload makes a payload of such
 * text, and host_address needs that payload's node to build or check the address. No state is kept
 * between calls, and nothing here contacts the host.
 */
#include "pairing_input.hpp"

#include <cstring>

#include "bounded_read.hpp"
#include "devlink/p2p/lookup.hpp"
#include "devlink/proto/json.hpp"
#include "devlink/utf8_path.hpp"

namespace kiv_link {
namespace {

namespace p2p = devlink::p2p;
using devlink::fail;

constexpr std::size_t kMaxPayloadBytes = 64 * 1024;

// For malformed values; the node mismatch in host_address builds its error directly because it
// needs bad_input false.
PairingInputError bad(std::string text) {
  return PairingInputError{true, std::move(text)};
}

// Text of blanks only gives an empty view, so `last` is always found after that check. For "
// ab\n", first is 1 and last is 2, giving 2 characters.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

PairingResult<devlink::proto::QrPayload> decode_payload(std::string_view text) {
  auto payload = devlink::proto::decode_qr_payload(text);
  if (!payload) {
    return fail(
        bad(R"(the pairing payload is not one {"v":1,"node":…,"endpoint":…,"token":…} object)"));
  }
  if (payload->v != 1) {
    return fail(bad("the pairing payload has version " + std::to_string(payload->v) +
                    "; this tool reads version 1"));
  }
  return std::move(payload).value();
}

PairingResult<std::string> read_payload_file(const std::string& path) {
  // Only the exact path "-" means standard input; a file of that name can be given as "./-".
  const bool stdin_wanted = path == "-";
  auto read = stdin_wanted ? read_stdin_at_most(kMaxPayloadBytes)
                           : read_file_at_most(devlink::path_from_utf8(path), kMaxPayloadBytes);
  const std::string name = stdin_wanted ? std::string("standard input") : path;
  if (!read) {
    return fail(bad((read.error().opening ? "opening " : "reading ") + name + ": " +
                    std::strerror(read.error().error)));
  }
  if (read->too_large) return fail(bad(name + " is too large for a pairing payload"));
  return std::move(read->text);
}

PairingResult<p2p::AddressRecord> host_address(std::string_view addr,
                                               const devlink::proto::QrPayload& payload,
                                               bool lookup_set) {
  auto node = p2p::EndpointId::parse(payload.node);
  if (!node) return fail(bad("the pairing payload's node is not an endpoint identifier"));

  const std::string_view text = trimmed(addr);
  p2p::AddressRecord record;
  if (text.empty()) {
    // With no relay and no addresses, the record carries the identifier alone.
    if (lookup_set) return p2p::AddressRecord{*node, {}, {}};
    return fail(bad("--addr is required: where the host is (or set " +
                    std::string(p2p::kLookupEnv) + " to find it by its identifier)"));
  }
  // The first character picks the parser, so an error speaks of the form that was meant. front()
  // needs the non-empty text ensured above, and trimming keeps a leading blank from hiding the
  // brace.
  if (text.front() == '{') {
    auto decoded = p2p::AddressRecord::from_json(text);
    if (!decoded) return fail(bad("--addr: " + decoded.error().text));
    record = std::move(decoded).value();
  } else {
    auto socket = p2p::parse_socket_address(text);
    if (!socket) {
      return fail(
          bad("--addr: neither an address record nor IP:PORT (" + socket.error().text + ")"));
    }
    record = p2p::AddressRecord{*node, {}, {*socket}};
  }
  // A record made from IP:PORT took its id from this same node, so only a JSON record, which
  // brings its own id, can differ.
  if (!record.id.equals_constant_time(*node)) {
    return fail(PairingInputError{
        false, "refused: the address record is for node " + record.id.to_string() +
                   " but the pairing payload is for node " + payload.node + "; nothing was sent"});
  }
  return record;
}

}  // namespace kiv_link
