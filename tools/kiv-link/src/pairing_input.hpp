#pragma once
// What `pair` is given: the host's pairing payload and where the host is.
// The address is the record the host prints after "device link addr: ", or an
// IP:PORT that together with the payload's node makes one. A record naming
// another node than the payload is refused here, before anything is sent: the
// token would otherwise go to a host that never issued it.

#include <string>
#include <string_view>

#include "devlink/p2p/address_record.hpp"
#include "devlink/proto/qr_payload.hpp"
#include "devlink/result.hpp"

namespace kiv_link {

// Why the pairing input was not taken; `bad_input` tells a malformed value
// (a bad command line) from inputs that do not belong together.
struct PairingInputError {
  bool bad_input = true;
  std::string text;
};

template <class T>
using PairingResult = devlink::Result<T, PairingInputError>;

// Decodes a pairing payload of format version 1. No message quotes the text:
// it holds the token.
PairingResult<devlink::proto::QrPayload> decode_payload(std::string_view text);

// Reads the payload text from a file, "-" meaning standard input (at most
// 64 KiB).
PairingResult<std::string> read_payload_file(const std::string& path);

// The host's address from `--addr` for the node the payload names. Without
// `--addr` (empty), the node's identifier alone when `lookup_set` (each dial
// then looks the host up where it is now), else a refusal.
PairingResult<devlink::p2p::AddressRecord> host_address(std::string_view addr,
                                                        const devlink::proto::QrPayload& payload,
                                                        bool lookup_set);

}  // namespace kiv_link
