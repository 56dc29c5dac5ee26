#include "devlink/client/follow_stream.hpp"

#include <variant>

#include "answer_error.hpp"
#include "devlink/proto/frame.hpp"
#include "devlink/proto/render.hpp"

namespace devlink::client {

FollowStream::~FollowStream() {
  send_ = p2p::SendStream{};  // the sending half goes first
}

Awaitable<Result<std::optional<std::string>, LinkError>> FollowStream::next_delta() {
  Result<proto::Response, IoError> frame = co_await proto::read_frame<proto::Response>(recv_);
  if (!frame) {
    // The host ending the stream, between frames or inside one, is the
    // normal end of a follow.
    if (frame.error().kind == IoErrorKind::UnexpectedEof) co_return std::optional<std::string>{};
    co_return fail(
        LinkError{"read delta: " + frame.error().text, detail::read_code(frame.error())});
  }
  if (auto* delta = std::get_if<proto::DigestDelta>(&*frame)) {
    co_return std::optional<std::string>(std::move(delta->delta));
  }
  if (auto* error = std::get_if<proto::Error>(&*frame)) {
    co_return fail(detail::host_answer(std::move(error->message)));
  }
  co_return fail(LinkError{"unexpected frame on follow stream: " + proto::render(*frame),
                           link_errc::unexpected_answer});
}

}  // namespace devlink::client
