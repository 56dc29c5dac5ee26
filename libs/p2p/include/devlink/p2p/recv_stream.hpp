#pragma once
// The receiving half of a bidirectional QUIC stream; models devlink::ByteReader.

#include <cstdint>
#include <memory>
#include <span>

#include "devlink/byte_stream.hpp"

namespace devlink::p2p {

namespace detail {
class StreamState;
class ConnLease;
}  // namespace detail

// Move-only. Dropping it before the peer's end of stream asks the peer to stop
// sending (STOP_SENDING, code kStopOnDrop) and discards what was buffered.
class RecvStream {
 public:
  static constexpr std::uint64_t kStopOnDrop = 0;

  RecvStream() = default;
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&& other) noexcept;
  RecvStream(const RecvStream&) = delete;
  RecvStream& operator=(const RecvStream&) = delete;
  ~RecvStream();

  // Fills the whole buffer. Failures:
  //  - UnexpectedEof: the peer finished the stream first; `transferred` is how
  //    many bytes of this call arrived before the end (0 = clean end).
  //  - Other: "stream reset by peer: code N", the connection's close text,
  //    "operation cancelled", "read already in progress".
  // Bytes are copied into `buffer` as they arrive, so a cancelled read may
  // have consumed part of the stream.
  Awaitable<IoResult> read_exact(std::span<std::uint8_t> buffer);

  // Drops this half as the destructor does, but asks the peer to stop
  // sending with `code` of the caller's choice, so the peer can tell why.
  void stop(std::uint64_t code);

  std::int64_t id() const;
  bool valid() const { return state_ != nullptr; }

 private:
  friend class Connection;
  RecvStream(std::shared_ptr<detail::StreamState> s, std::shared_ptr<detail::ConnLease> l)
      : state_(std::move(s)), lease_(std::move(l)) {}
  void release();
  std::shared_ptr<detail::StreamState> state_;
  std::shared_ptr<detail::ConnLease> lease_;
};

static_assert(ByteReader<RecvStream>);

}  // namespace devlink::p2p
