#include "stream_buffers.hpp"

#include <algorithm>
#include <cstring>

namespace devlink::p2p::detail {

// ---------------------------------------------------------------- receiving

std::size_t RecvBuffer::push(std::span<const std::uint8_t> data, bool fin) {
  if (state_ == State::Dropped) return data.size();  // nobody reads them
  std::size_t used = 0;
  if (reading_ && size_ == 0) {
    // Straight into the waiting read: no copy through the buffer.
    used = std::min(data.size(), read_.size() - read_done_);
    if (used > 0) std::memcpy(read_.data() + read_done_, data.data(), used);
    read_done_ += used;
  }
  if (used < data.size()) {
    chunks_.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(used), data.end());
    size_ += data.size() - used;
  }
  if (fin && state_ == State::Open) state_ = State::Finished;
  return used;
}

std::size_t RecvBuffer::begin_read(std::span<std::uint8_t> buffer) {
  read_ = buffer;
  read_done_ = 0;
  reading_ = true;
  return fill();
}

std::size_t RecvBuffer::fill() {
  std::size_t consumed = 0;
  while (reading_ && read_done_ < read_.size() && size_ > 0) {
    auto& front = chunks_.front();
    std::size_t n = std::min(front.size() - head_, read_.size() - read_done_);
    std::memcpy(read_.data() + read_done_, front.data() + head_, n);
    read_done_ += n;
    head_ += n;
    size_ -= n;
    consumed += n;
    if (head_ == front.size()) {
      chunks_.pop_front();
      head_ = 0;
    }
  }
  // Bytes a cancelled read gave back were credited when first read.
  std::size_t already = std::min(consumed, credited_);
  credited_ -= already;
  return consumed - already;
}

RecvBuffer::ReadEnd RecvBuffer::read_end() const {
  if (!reading_) return ReadEnd::Waiting;
  if (read_done_ == read_.size()) return ReadEnd::Whole;
  if (state_ == State::Reset) return ReadEnd::Reset;
  if (state_ == State::Finished) return ReadEnd::Eof;  // fill() emptied the buffer
  return ReadEnd::Waiting;
}

void RecvBuffer::end_read() {
  reading_ = false;
  read_ = {};
  read_done_ = 0;
}

void RecvBuffer::cancel_read() {
  if (read_done_ > 0) {
    if (head_ > 0 && !chunks_.empty()) {
      // Only the front chunk may have a read offset: cut the read part off.
      auto& front = chunks_.front();
      front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    chunks_.emplace_front(read_.begin(), read_.begin() + static_cast<std::ptrdiff_t>(read_done_));
    size_ += read_done_;
    credited_ += read_done_;
  }
  end_read();
}

std::size_t RecvBuffer::discard() {
  std::size_t owed = size_ > credited_ ? size_ - credited_ : 0;
  chunks_.clear();
  head_ = size_ = credited_ = 0;
  return owed;
}

std::size_t RecvBuffer::reset(std::uint64_t code) {
  if (state_ != State::Dropped) {
    state_ = State::Reset;
    reset_code_ = code;
  }
  return discard();
}

std::size_t RecvBuffer::drop() {
  state_ = State::Dropped;
  end_read();
  return discard();
}

void RecvBuffer::closed(std::uint64_t code) {
  if (state_ != State::Open) return;
  state_ = State::Reset;
  reset_code_ = code;
}

// ---------------------------------------------------------------- sending

std::size_t SendBuffer::append(std::span<const std::uint8_t> bytes) {
  if (state_ != State::Open) return 0;
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    std::uint64_t queued = written_ - acked_;
    if (queued >= limit_) break;
    std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(limit_ - queued, bytes.size() - taken));
    if (chunks_.empty() || chunks_.back().size == chunks_.back().capacity) {
      // Allocated as written, sized to what is left of the write (not to
      // the room the window has now): a small answer costs a small chunk, a
      // bulk transfer large ones. Not zeroed: every byte is written before
      // it is sent.
      std::size_t capacity = std::clamp<std::size_t>(bytes.size() - taken, 1024, 256 * 1024);
      chunks_.push_back({std::make_unique_for_overwrite<std::uint8_t[]>(capacity), capacity, 0});
    }
    auto& chunk = chunks_.back();
    std::size_t k = std::min(n, chunk.capacity - chunk.size);
    std::memcpy(chunk.data.get() + chunk.size, bytes.data() + taken, k);
    chunk.size += k;
    taken += k;
    written_ += k;
  }
  return taken;
}

void SendBuffer::request_fin() {
  if (state_ != State::Open) return;
  state_ = State::FinQueued;
  fin_requested_ = true;
}

bool SendBuffer::end_after_peer_stop() {
  if (state_ != State::Aborted || !abort_error_.is(errc::stream_stopped_by_peer)) return false;
  fin_requested_ = true;
  return true;
}

bool SendBuffer::has_pending() const {
  return state_ != State::Aborted && (sent_ < written_ || state_ == State::FinQueued);
}

std::size_t SendBuffer::unsent(ngtcp2_vec* vecs, bool& fin) const {
  std::size_t nvec = 0;
  std::uint64_t offset = base_, total = 0;
  for (const auto& chunk : chunks_) {
    std::uint64_t end = offset + chunk.size;
    if (end > sent_ && nvec < kMaxVecs) {
      std::size_t skip = sent_ > offset ? static_cast<std::size_t>(sent_ - offset) : 0;
      vecs[nvec++] = {chunk.data.get() + skip, chunk.size - skip};
      total += chunk.size - skip;
    }
    offset = end;
  }
  fin = state_ == State::FinQueued && sent_ + total == written_;
  return nvec;
}

void SendBuffer::on_sent(std::size_t accepted, bool fin) {
  sent_ += accepted;
  if (fin && all_sent() && state_ == State::FinQueued) {
    state_ = State::FinSent;
    fin_with_data_ = accepted > 0;
  }
}

void SendBuffer::on_acked(std::uint64_t offset, std::uint64_t size) {
  acked_ = std::max(acked_, offset + size);
  while (!chunks_.empty() && base_ + chunks_.front().size <= acked_) {
    base_ += chunks_.front().size;
    chunks_.pop_front();
  }
  // ngtcp2 reports an empty range only for an acknowledged lone end.
  if (state_ == State::FinSent && (size == 0 || (fin_with_data_ && acked_ >= written_))) {
    state_ = State::FinAcked;
  }
  if (state_ == State::FinAcked && acked_ >= written_) state_ = State::Acked;
}

void SendBuffer::abort(P2pError why) {
  if (state_ == State::Aborted || state_ == State::Acked) return;
  state_ = State::Aborted;
  abort_error_ = std::move(why);
}

void SendBuffer::closed(bool app_error, const P2pError& why) {
  const bool ended = state_ == State::FinSent || state_ == State::FinAcked;
  if (ended && acked_ >= written_) {
    // A clean close means ngtcp2 saw every byte and the end acknowledged;
    // this also covers a lone end a retransmission merged into the last data.
    if (!app_error) state_ = State::Acked;
  } else {
    // A stop that a write ran into carried no code; the close brings it.
    if (state_ == State::Aborted && app_error && abort_error_.is(errc::stream_stopped_by_peer) &&
        why.is(errc::stream_stopped_by_peer)) {
      abort_error_ = why;
    }
    abort(why);
  }
  chunks_.clear();  // ngtcp2 holds no more pointers into them
  base_ = written_;
}

SendBuffer::AckEnd SendBuffer::ack_end(bool connection_open, bool stream_closed) const {
  // Once the half was ended and every byte acknowledged, the peer has all
  // there is: a stop, a close or a lost connection before the end's own
  // acknowledgement takes nothing away (a peer that read its whole answer
  // often stops the stream before the end arrives).
  const bool ended = !connection_open || state_ == State::Aborted || stream_closed;
  if (state_ == State::Acked || (ended && fin_requested_ && acked_ >= written_)) {
    return AckEnd::Acked;
  }
  if (state_ == State::Aborted) return AckEnd::Aborted;
  if (stream_closed) return AckEnd::Closed;
  if (!connection_open) return AckEnd::ConnectionEnded;
  return AckEnd::Waiting;
}

}  // namespace devlink::p2p::detail
