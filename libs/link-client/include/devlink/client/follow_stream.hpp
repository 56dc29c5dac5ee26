#pragma once
// The client side of a digest subscription: the stream on which the follow
// request was written, read one delta frame per call. It has no task, queue or
// buffer of its own: nothing is read until the caller asks.

#include <optional>
#include <string>

#include "devlink/byte_stream.hpp"
#include "devlink/client/link_error.hpp"
#include "devlink/p2p/recv_stream.hpp"
#include "devlink/p2p/send_stream.hpp"
#include "devlink/result.hpp"

namespace devlink::client {

class FollowStream {
 public:
  FollowStream(p2p::SendStream send, p2p::RecvStream recv)
      : send_(std::move(send)), recv_(std::move(recv)) {}
  FollowStream(FollowStream&&) noexcept = default;
  FollowStream& operator=(FollowStream&&) noexcept = default;
  // Releases the sending half (unfinished, so the host sees it reset), then
  // the receiving half.
  ~FollowStream();

  // The next delta text, as the host sent it (not parsed here); nullopt when
  // the host has ended the stream, between frames or inside one. Failures:
  //   "read delta: " + cause       any other read failure, an oversized frame
  //                                or a frame that is not a response;
  //   the host's message           an error response;
  //   "unexpected frame on follow stream: " + rendering   any other response.
  // One read at a time. A read abandoned midway (its timer fired) may leave
  // part of a frame consumed: the stream is then only fit to be dropped.
  Awaitable<Result<std::optional<std::string>, LinkError>> next_delta();

 private:
  p2p::SendStream send_;  // the request went out here; kept open, never finished
  p2p::RecvStream recv_;  // the deltas arrive here
};

}  // namespace devlink::client
