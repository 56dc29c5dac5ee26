#pragma once
// The sending half of a bidirectional QUIC stream; models devlink::ByteWriter.

#include <cstdint>
#include <memory>
#include <span>

#include "devlink/byte_stream.hpp"

namespace devlink::p2p {

namespace detail {
class StreamState;
class ConnLease;
}  // namespace detail

// Move-only. Dropping a half that was not finished resets the stream
// (RESET_STREAM, code kResetOnDrop), so the peer's read fails instead of seeing
// a clean end. Every operation answers Asio cancellation; a cancelled
// write may have queued part of its bytes.
//
// Nothing needs flushing: what one turn of the executor queues leaves in one
// send pass after it, so a write and a finish() that follows it at once share
// their packets (the end of the stream travels with the last bytes), and so
// do the writes of several streams made in the same turn.
class SendStream {
 public:
  static constexpr std::uint64_t kResetOnDrop = 0;

  SendStream() = default;
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&& other) noexcept;
  SendStream(const SendStream&) = delete;
  SendStream& operator=(const SendStream&) = delete;
  ~SendStream();

  // Completes once every byte is queued in the stream's send buffer (bounded,
  // so a fast writer waits for the peer); `bytes` may be reused afterwards.
  // With `fin`, the end of the stream follows the bytes (as finish() would).
  // Failures: "stream already finished", "write already in progress",
  // "stream reset", "stream stopped by peer[: code N]", the connection's
  // close text, "operation cancelled".
  Awaitable<IoResult> write(std::span<const std::uint8_t> bytes, bool fin = false);
  // Sends the end of the stream after the queued bytes; does not wait for the
  // peer's acknowledgement. Finishing twice is harmless, and so is finishing
  // after the peer stopped the stream (a peer that has read its request may
  // answer and stop before the end arrives): nothing more would be sent.
  // Failures: "write in progress", "stream reset", the connection's close text.
  Awaitable<IoResult> finish();
  // Completes once the peer's QUIC stack has acknowledged every byte written
  // and the end of the stream (before finish() it waits for that end too).
  // Acknowledged means received by the peer's transport, not read by its
  // application. Once the half is finished and every byte acknowledged, a
  // stop by the peer or the connection's end before the end's own
  // acknowledgement is success too: the peer has every byte. Failures (some
  // byte unacknowledged): "stream reset", "stream stopped by peer[: code N]",
  // "stream closed", the connection's close text, "operation cancelled",
  // "acknowledgement wait already in progress". A peer that stops the stream
  // without ending its own half may leave this pending until the connection
  // ends: bound the wait.
  Awaitable<IoResult> acknowledged();

  std::int64_t id() const;
  bool valid() const { return state_ != nullptr; }

 private:
  friend class Connection;
  SendStream(std::shared_ptr<detail::StreamState> s, std::shared_ptr<detail::ConnLease> l)
      : state_(std::move(s)), lease_(std::move(l)) {}
  void release();
  std::shared_ptr<detail::StreamState> state_;
  std::shared_ptr<detail::ConnLease> lease_;
};

static_assert(ByteWriter<SendStream>);

}  // namespace devlink::p2p
