#pragma once
// One stream as the connection keeps it: both halves' data and the slots of
// the callers waiting on them (one each: a reader, a writer, an
// acknowledgement). Touched on the endpoint's executor only.

#include <cstdint>
#include <span>

#include "devlink/byte_stream.hpp"
#include "limits.hpp"
#include "op.hpp"
#include "stream_buffers.hpp"

namespace devlink::p2p::detail {

class StreamState {
 public:
  explicit StreamState(std::int64_t stream_id) : id(stream_id), send(Limits::kSendBuffer) {}
  const std::int64_t id;

  RecvBuffer recv;
  Waiter<IoResult> reader;

  SendBuffer send;
  Waiter<IoResult> writer;
  std::span<const std::uint8_t> write_source;  // the pending write's bytes
  std::size_t write_done = 0;                  // ... of which queued so far
  bool write_fin = false;                      // ... and the half ends after them
  Waiter<IoResult> ack_waiter;

  bool closed = false;   // ngtcp2 is done with it
  bool queued = false;   // in the packet writer's queue
  bool probed = false;   // in the packet writer's probe list
  bool blocked = false;  // out of flow-control credit until the peer extends it
};

}  // namespace devlink::p2p::detail
