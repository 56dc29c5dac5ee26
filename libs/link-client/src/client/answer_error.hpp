#pragma once
// The codes of the exchange's failures, shared by the unary exchange and the
// follow stream: where a failure came from the stream, the endpoint layer's
// code when it gave one; where it came from the host's answer, the client's.

#include <string>
#include <system_error>

#include "devlink/client/link_error.hpp"
#include "devlink/io_error.hpp"
#include "devlink/proto/response.hpp"

namespace devlink::client::detail {

// A failed write: the stream layer's code, else stream_failed.
inline std::error_code write_code(const IoError& e) {
  return e.code ? e.code : make_error_code(link_errc::stream_failed);
}

// A failed read of an answer: bytes that are no answer, an answer cut short,
// or the stream layer's code.
inline std::error_code read_code(const IoError& e) {
  switch (e.kind) {
    case IoErrorKind::InvalidData:
      return link_errc::malformed_answer;
    case IoErrorKind::UnexpectedEof:
      return link_errc::answer_cut;
    case IoErrorKind::Other:
      break;
  }
  return write_code(e);
}

// The host's error response: its message unchanged, coded as a refused token
// or as the host's own error.
inline LinkError host_answer(std::string message) {
  const link_errc code =
      message == proto::kUnauthorized ? link_errc::unauthorized : link_errc::host_error;
  return LinkError{std::move(message), code};
}

}  // namespace devlink::client::detail
