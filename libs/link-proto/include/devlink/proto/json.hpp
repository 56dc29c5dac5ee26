#pragma once
// JSON forms of the link messages and the pairing payload.
//
// Encoding is compact and byte-exact: members in declaration order, the tag
// first, absent optionals left out, and only `"`, `\` and U+0000..U+001F
// escaped (everything else, U+007F and non-ASCII included, as raw UTF-8).
// Encoding never fails and never writes invalid UTF-8: each byte of a text
// that is not part of a well-formed UTF-8 sequence is written as U+FFFD.
//
// Decoding is strict: exactly one JSON value (whitespace around it allowed),
// valid UTF-8, an object with its tag exactly once, every required field
// present exactly once with the right type, integers without sign, fraction or
// exponent and within range. Members that are not fields of the chosen variant
// are ignored, in requests as in responses, so newer peers can add members. A
// missing field is a decode failure; the host answers it with an Error.
// Ignored members are parsed but not stored. A failure's message is valid
// UTF-8 without control characters and short enough to send back; it quotes a
// peer's text (an unknown tag, say) only as a short escaped excerpt, whose
// place it keeps so a log line can cut it shorter (decode_error.hpp).

#include <optional>
#include <string>
#include <string_view>

#include "devlink/proto/decode_error.hpp"
#include "devlink/proto/qr_payload.hpp"
#include "devlink/proto/request.hpp"
#include "devlink/proto/response.hpp"
#include "devlink/result.hpp"

namespace devlink::proto {

std::string encode(const Request& request);
std::string encode(const Response& response);
std::string encode(const QrPayload& payload);

Result<Request, DecodeError> decode_request(std::string_view text);
Result<Response, DecodeError> decode_response(std::string_view text);
Result<QrPayload, DecodeError> decode_qr_payload(std::string_view text);

// Picks the decoder by message type, for generic code such as the frame reader.
template <class Message>
Result<Message, DecodeError> decode(std::string_view text);
template <>
inline Result<Request, DecodeError> decode<Request>(std::string_view text) {
  return decode_request(text);
}
template <>
inline Result<Response, DecodeError> decode<Response>(std::string_view text) {
  return decode_response(text);
}

}  // namespace devlink::proto
