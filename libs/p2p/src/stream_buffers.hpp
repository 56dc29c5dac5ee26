#pragma once
// The two halves of one stream's data, without QUIC or I/O underneath: what
// arrived and is not read yet (and the flow credit owed for it), and what was
// written and is not acknowledged yet. Each half is a small state machine;
// the connection feeds it ngtcp2's events and does what the results say
// (return credit, complete a waiting operation).

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <ngtcp2/ngtcp2.h>
#include <boost/container/devector.hpp>

#include "devlink/p2p/errc.hpp"
#include "limits.hpp"

namespace devlink::p2p::detail {

// The receiving half. Credit: every byte the peer sent is given back to the
// peer's flow-control windows exactly once, when the application has taken
// it (or when it can never be read: reset, dropped).
class RecvBuffer {
 public:
  enum class State {
    Open,      // more bytes may come
    Finished,  // the peer's end of stream arrived (buffered bytes may remain)
    Reset,     // the peer reset the stream (or ngtcp2 ended it unfinished)
    Dropped,   // the local reader is gone; arriving bytes are discarded
  };
  // How the pending read stands.
  enum class ReadEnd { Waiting, Whole, Reset, Eof };

  State state() const { return state_; }
  std::uint64_t reset_code() const { return reset_code_; }

  // Bytes from the peer, in order. Returns the credit to give back now: the
  // bytes that went straight into the pending read, or all of them once the
  // half is dropped.
  std::size_t push(std::span<const std::uint8_t> data, bool fin);

  // Starts a read into `buffer` (none may be pending) and fills it from what
  // is buffered. Returns the credit to give back.
  std::size_t begin_read(std::span<std::uint8_t> buffer);
  // Moves buffered bytes into the pending read. Returns the credit to give back.
  std::size_t fill();
  bool reading() const { return reading_; }
  ReadEnd read_end() const;
  std::size_t read_done() const { return read_done_; }
  // Forgets the pending read (after its outcome was delivered).
  void end_read();
  // A cancelled read gives its bytes back to the front of the stream, so the
  // next read sees them; their credit was returned already.
  void cancel_read();

  // RESET_STREAM from the peer. Returns the connection credit of the
  // discarded bytes whose credit was not returned yet.
  std::size_t reset(std::uint64_t code);
  // The local reader is gone. Returns the same as reset(). The caller asks
  // the peer to stop sending while the state was Open.
  std::size_t drop();
  // ngtcp2 is done with the stream: one that never ended counts as reset.
  void closed(std::uint64_t code);

 private:
  std::size_t discard();

  State state_ = State::Open;
  std::uint64_t reset_code_ = 0;
  // Arrived, not yet read. A devector allocates nothing until the first
  // chunk (a std::deque allocates on construction: per stream, a cost an
  // exchange of a few bytes notices).
  boost::container::devector<std::vector<std::uint8_t>> chunks_;
  std::size_t head_ = 0;      // bytes of chunks_.front() already read
  std::size_t size_ = 0;      // bytes in chunks_ not yet read
  std::size_t credited_ = 0;  // leading bytes of chunks_ whose credit was returned
  bool reading_ = false;      // a read is pending in read_
  std::span<std::uint8_t> read_;
  std::size_t read_done_ = 0;
};

// The sending half. Bytes stay in the buffer until acknowledged: ngtcp2 keeps
// pointers into them, so a chunk's memory never moves.
class SendBuffer {
 public:
  enum class State {
    Open,       // writes are accepted
    FinQueued,  // the end is requested and has not left yet
    FinSent,    // the end left; acknowledgements are awaited
    FinAcked,   // the end is acknowledged; some bytes are not yet
    Acked,      // every byte and the end acknowledged
    Aborted,    // reset locally, stopped by the peer or closed unfinished
  };
  // What an acknowledgement wait learns now.
  enum class AckEnd { Waiting, Acked, Aborted, Closed, ConnectionEnded };

  static constexpr std::size_t kMaxVecs = Limits::kMaxSendVecs;

  explicit SendBuffer(std::uint64_t limit) : limit_(limit) {}

  State state() const { return state_; }
  std::uint64_t written() const { return written_; }
  std::uint64_t sent() const { return sent_; }
  std::uint64_t acked() const { return acked_; }
  bool fin_requested() const { return fin_requested_; }
  // Why it was aborted (once Aborted).
  const P2pError& abort_error() const { return abort_error_; }

  // Copies as many of `bytes` as the bound on unacknowledged bytes allows;
  // returns how many. Only while Open.
  std::size_t append(std::span<const std::uint8_t> bytes);
  // Ends the half after the bytes written so far (Open only).
  void request_fin();
  // The peer stopped the stream, so nothing more would be sent anyway: the
  // caller's end is taken as given (nothing goes out). True when it applies.
  bool end_after_peer_stop();
  // Something is left for the packet writer.
  bool has_pending() const;
  // The unsent bytes as ngtcp2 vectors (at most kMaxVecs); `fin` tells
  // whether the end may go with them.
  std::size_t unsent(ngtcp2_vec* vecs, bool& fin) const;
  // ngtcp2 took `accepted` bytes of a write offered with `fin`.
  void on_sent(std::size_t accepted, bool fin);
  // ngtcp2 reports [offset, offset + size) acknowledged (an empty range for
  // a lone end of stream).
  void on_acked(std::uint64_t offset, std::uint64_t size);
  // Reset locally or stopped by the peer: pending bytes will never arrive.
  void abort(P2pError why);
  // ngtcp2 is done with the stream: `app_error` when it ended by an
  // application code (a reset or stop), with `why` describing it.
  void closed(bool app_error, const P2pError& why);

  // The outcome for an acknowledgement waiter. `connection_open` false and
  // `stream_closed` describe the surroundings.
  AckEnd ack_end(bool connection_open, bool stream_closed) const;

 private:
  struct Chunk {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t capacity = 0;
    std::size_t size = 0;
  };
  bool all_sent() const { return sent_ == written_; }

  const std::uint64_t limit_;
  State state_ = State::Open;
  bool fin_requested_ = false;  // stays true after an abort: the caller ended the half
  // The end left in the frame with the last byte, so every frame that holds
  // that byte carries it and its acknowledgement comes with the byte's.
  bool fin_with_data_ = false;
  P2pError abort_error_;
  boost::container::devector<Chunk> chunks_;  // nothing allocated until written
  std::uint64_t base_ = 0;                    // stream offset of chunks_.front()'s first byte
  std::uint64_t acked_ = 0, sent_ = 0, written_ = 0;
};

}  // namespace devlink::p2p::detail
