#pragma once
// What a request's handler may do with the stream its request came on: send
// the answer, send a follow's deltas, learn whether the answer was
// delivered, and notice the asker going away. The link server makes one per
// stream (stream_response_writer.hpp); a handler never sees the transport.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "devlink/byte_stream.hpp"
#include "devlink/proto/response.hpp"
#include "link/connection_budget.hpp"

namespace kiv_host {

// Who ended a follow from the follower's side of the stream.
enum class FollowerEnd {
  Peer,  // the follower went: reset its half, closed or lost the connection
  Host,  // this host closed the connection (it is stopping)
};

// Callers pass named responses: a handler awaits each call directly and keeps
// what it passes alive.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Who asked, for log lines: the start of its identifier and its address.
  virtual const std::string& peer() const = 0;

  // Writes `response` as the stream's last frame and finishes the stream. A
  // response too large for a frame is replaced by an Error (nothing of it
  // was sent). False when the stream could not be written to the end.
  virtual devlink::Awaitable<bool> respond(const devlink::proto::Response& response) = 0;

  // Writes one frame and leaves the stream open (a follow's delta).
  virtual devlink::Awaitable<devlink::IoResult> write(const devlink::proto::Response& response) = 0;

  // Ends the stream cleanly after the frames written.
  virtual devlink::Awaitable<void> finish() = 0;

  // After respond(): waits, bounded, until the peer's QUIC stack has
  // acknowledged the whole answer. Nothing when it has; otherwise why not.
  virtual devlink::Awaitable<std::optional<std::string>> delivered() = 0;

  // Completes when the asker is gone: its half of the stream fails (reset,
  // connection lost), or it sends anything after its request. Yields who
  // ended it.
  virtual devlink::Awaitable<FollowerEnd> follower_gone() = 0;

  // One of the connection's follow places, held while the slot lives; an
  // empty slot when all `follow_limit()` are taken.
  virtual FollowSlot take_follow_slot() = 0;
  virtual std::size_t follow_limit() const = 0;
};

}  // namespace kiv_host
