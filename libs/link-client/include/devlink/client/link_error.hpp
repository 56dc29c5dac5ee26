#pragma once
// LinkError: every failure of the link client and of its digest copy.
//
// A failure is a text and, beside it, a code. The text is what people and
// other programs read and compare: a fixed prefix naming the step that failed
// followed by the cause ("bad delta: missing field `turns` ..."), a fixed
// whole text, or the host's own message unchanged. The code is what callers
// decide by: the endpoint layer's code (devlink/p2p/errc.hpp) where the
// failure came from there, else one of link_errc below.

#include <string>
#include <system_error>
#include <type_traits>

namespace devlink::client {

// The link client's own failures.
enum class link_errc {
  unauthorized = 1,   // the host refused the token the request carried
  host_error,         // the host answered with an error of its own; the text is its message
  unexpected_answer,  // the host answered with a response the request does not accept
  malformed_answer,   // an answer that is no valid frame, message, delta or snapshot
  answer_cut,         // the stream ended before a whole answer arrived
  stream_failed,      // a stream failed and the endpoint layer gave no code for it
  timed_out,          // no answer within the time allowed
  local_failure,      // a failure on this side before any exchange (a session file, say)
};

const std::error_category& link_category();

}  // namespace devlink::client

template <>
struct std::is_error_code_enum<devlink::client::link_errc> : std::true_type {};

namespace devlink::client {

inline std::error_code make_error_code(link_errc e) {
  return {static_cast<int>(e), link_category()};
}

struct LinkError {
  LinkError(std::string text, std::error_code code) : text(std::move(text)), code(code) {}
  LinkError(std::string text, link_errc code) : text(std::move(text)), code(code) {}

  std::string text;
  std::error_code code;

  friend bool operator==(const LinkError&, const LinkError&) = default;
};

}  // namespace devlink::client
