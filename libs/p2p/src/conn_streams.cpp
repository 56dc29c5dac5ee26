// The streams of one connection: the application's stream operations and
// ngtcp2's stream events, both feeding the stream buffers and returning the
// flow credit they give back.

#include "conn_state.hpp"

namespace devlink::p2p::detail {

std::shared_ptr<StreamState> ConnState::stream(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void ConnState::return_credit(std::int64_t id, std::size_t n, bool stream_window) {
  if (n == 0 || close_.phase() == Phase::Closed) return;
  if (stream_window) ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
}

// ---------------------------------------------------------------- opening

std::optional<StreamResult> ConnState::open_bi_now() {
  note_caller_activity();
  if (!open()) return fail(close_.failure());
  // Callers queued before this one go first.
  if (!open_waiters_.empty()) return std::nullopt;
  std::int64_t id = -1;
  if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return std::nullopt;
  auto s = std::make_shared<StreamState>(id);
  streams_[id] = s;
  return s;
}

void ConnState::open_bi(OpPtr<StreamResult> op) {
  open_waiters_.push_back(std::move(op));
  open_waiting_streams();
}

void ConnState::open_waiting_streams() {
  while (!open_waiters_.empty()) {
    if (open_waiters_.front()->done()) {
      open_waiters_.pop_front();
      continue;
    }
    std::int64_t id = -1;
    if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return;  // at the peer's limit
    auto s = std::make_shared<StreamState>(id);
    streams_[id] = s;
    open_waiters_.front()->complete(s);
    open_waiters_.pop_front();
  }
}

std::optional<StreamResult> ConnState::accept_bi_now() {
  note_caller_activity();
  if (!incoming_.empty()) {
    auto s = std::move(incoming_.front());
    incoming_.pop_front();
    return s;
  }
  if (!open()) return fail(close_.failure());
  return std::nullopt;
}

void ConnState::accept_bi(OpPtr<StreamResult> op) {
  accept_waiters_.push_back(std::move(op));
}

int ConnState::on_stream_open(std::int64_t id) {
  auto s = std::make_shared<StreamState>(id);
  streams_[id] = s;
  while (!accept_waiters_.empty() && accept_waiters_.front()->done()) accept_waiters_.pop_front();
  if (!accept_waiters_.empty()) {
    accept_waiters_.front()->complete(s);
    accept_waiters_.pop_front();
  } else {
    incoming_.push_back(std::move(s));
  }
  return 0;
}

int ConnState::on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code) {
  auto s = stream(id);
  streams_.erase(id);
  bool remote_stream = (id & 1) != (client_ ? 0 : 1);
  if (remote_stream) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  if (!s) return 0;
  s->closed = true;
  const bool app_error = flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET;
  const P2pError closed = app_error
                              ? p2p_error(errc::stream_stopped_by_peer,
                                          "stream stopped by peer: code " + std::to_string(code))
                              : p2p_error(errc::stream_closed);
  s->send.closed(app_error, closed);
  settle_ack(*s, closed);
  pump_writer(*s);
  s->recv.closed(code);
  complete_reader(*s);
  return 0;
}

// ---------------------------------------------------------------- receiving

int ConnState::on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                                   std::size_t size) {
  auto s = stream(id);
  if (!s) {
    return_credit(id, size);  // nobody reads these bytes; keep the windows open
    return 0;
  }
  std::size_t credit = s->recv.push({data, size}, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
  return_credit(id, credit);
  complete_reader(*s);
  return 0;
}

void ConnState::complete_reader(StreamState& s) {
  if (!s.reader.pending()) return;
  if (auto result = read_outcome(s)) {
    s.reader.complete(std::move(*result));
    s.recv.end_read();
  }
}

std::optional<IoResult> ConnState::read_outcome(StreamState& s) {
  std::size_t credit = s.recv.fill();
  if (credit > 0 && close_.phase() != Phase::Closed) {
    return_credit(s.id, credit, !s.closed);
    schedule_send();
  }
  std::optional<IoResult> result;
  switch (s.recv.read_end()) {
    case RecvBuffer::ReadEnd::Whole:
      result.emplace();
      break;
    case RecvBuffer::ReadEnd::Reset:
      result =
          io_fail(p2p_error(errc::stream_reset_by_peer,
                            "stream reset by peer: code " + std::to_string(s.recv.reset_code())),
                  s.recv.read_done());
      break;
    case RecvBuffer::ReadEnd::Eof:
      result = IoResult(fail(unexpected_eof(s.recv.read_done())));
      break;
    case RecvBuffer::ReadEnd::Waiting:
      if (!open()) result = io_fail(close_.failure(), s.recv.read_done());
      break;
  }
  return result;
}

std::optional<IoResult> ConnState::read(StreamState& s, std::span<std::uint8_t> buffer) {
  if (s.reader.busy()) return io_fail(errc::read_in_progress);
  std::size_t credit = s.recv.begin_read(buffer);
  if (credit > 0) {
    // Counted by read_outcome's fill() otherwise: give it back here.
    return_credit(s.id, credit, !s.closed);
    schedule_send();
  }
  if (auto result = read_outcome(s)) {
    s.recv.end_read();
    return result;
  }
  // A cancelled read gives back what it had taken: the bytes return to the
  // front of the stream, so the caller may read again after a timeout. The
  // stream outlives its waiting reader (the reader's handle holds it).
  s.reader.on_cancel = [st = &s] { st->recv.cancel_read(); };
  return std::nullopt;
}

int ConnState::on_stream_reset(std::int64_t id, std::uint64_t code) {
  auto s = stream(id);
  if (!s) return 0;
  // What was buffered will never be read; give its credit back.
  return_credit(id, s->recv.reset(code), false);
  complete_reader(*s);
  return 0;
}

void ConnState::drop_recv(const std::shared_ptr<StreamState>& s, std::uint64_t stop_code) {
  const bool ask_stop = s->recv.state() == RecvBuffer::State::Open && !s->closed;
  return_credit(s->id, s->recv.drop(), false);
  if (ask_stop && open()) {
    ngtcp2_conn_shutdown_stream_read(conn_, 0, s->id, stop_code);
    schedule_send();
  }
}

// ---------------------------------------------------------------- sending

std::optional<IoResult> ConnState::write(StreamState& s, std::span<const std::uint8_t> bytes,
                                         bool fin) {
  note_caller_activity();
  if (s.writer.busy()) return io_fail(errc::write_in_progress);
  if (s.send.fin_requested()) return io_fail(errc::stream_finished);
  s.write_source = bytes;
  s.write_done = 0;
  s.write_fin = fin;
  return write_progress(s);
}

void ConnState::pump_writer(StreamState& s) {
  if (!s.writer.pending()) return;
  if (auto result = write_progress(s)) s.writer.complete(std::move(*result));
}

std::optional<IoResult> ConnState::write_progress(StreamState& s) {
  const bool aborted = s.send.state() == SendBuffer::State::Aborted;
  if (aborted || !open()) {
    s.write_source = {};
    return io_fail(aborted ? s.send.abort_error() : close_.failure(), s.write_done);
  }
  std::size_t taken = s.send.append(s.write_source.subspan(s.write_done));
  s.write_done += taken;
  const bool whole = s.write_done == s.write_source.size();
  if (whole && s.write_fin) s.send.request_fin();
  if (taken > 0 || (whole && s.write_fin)) {
    if (auto self = stream(s.id)) writer_.enqueue(self);
    // Completed before the send pass runs: the caller's next operation
    // still joins this turn's packets.
    schedule_send();
  }
  std::optional<IoResult> done;
  if (!whole) return done;
  s.write_source = {};
  done.emplace();
  return done;
}

IoResult ConnState::finish(StreamState& s) {
  note_caller_activity();
  if (s.send.fin_requested()) return {};
  if (s.writer.busy()) return io_fail(p2p_error(errc::write_in_progress, "write in progress"));
  // A peer that read what it needed often stops the stream before this side's
  // end arrives (it answers and drops the stream). Ending a half the peer no
  // longer reads is done already; whether the bytes got there is for
  // acknowledged() to tell, as for any finish.
  if (s.send.end_after_peer_stop()) return {};
  const bool aborted = s.send.state() == SendBuffer::State::Aborted;
  if (aborted || !open()) return io_fail(aborted ? s.send.abort_error() : close_.failure());
  s.send.request_fin();
  if (auto self = stream(s.id)) writer_.enqueue(self);
  schedule_send();
  return {};
}

int ConnState::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t size) {
  auto s = stream(id);
  if (!s) return 0;
  s->send.on_acked(offset, size);
  pump_writer(*s);
  settle_ack(*s);
  return 0;
}

int ConnState::on_extend_stream_data(std::int64_t id) {
  auto s = stream(id);
  if (!s) return 0;
  s->blocked = false;
  writer_.enqueue(s);
  return 0;
}

void ConnState::probe_stopped_streams() {
  // Only a stream someone waits on can be told anything; one with bytes
  // still to send learns of a stop from its next write anyway. Once the end
  // has left, ngtcp2 shuts the half itself, so a probe would tell nothing;
  // a stop then shows when the stream closes.
  for (auto& [id, s] : streams_) {
    const auto state = s->send.state();
    const bool end_not_left =
        state == SendBuffer::State::Open || state == SendBuffer::State::FinQueued;
    if (!s->closed && end_not_left && (s->ack_waiter.pending() || s->writer.pending())) {
      writer_.probe(s);
    }
  }
}

void ConnState::stream_write_shut(StreamState& s) {
  s.send.abort(p2p_error(errc::stream_stopped_by_peer));
  pump_writer(s);
  settle_ack(s);
}

std::optional<IoResult> ConnState::acknowledged(StreamState& s) {
  if (s.ack_waiter.busy()) return io_fail(errc::ack_wait_in_progress);
  return ack_outcome(s, p2p_error(errc::stream_closed));
}

void ConnState::settle_ack(StreamState& s, const P2pError& closed) {
  if (!s.ack_waiter.pending()) return;
  if (auto result = ack_outcome(s, closed)) s.ack_waiter.complete(std::move(*result));
}

std::optional<IoResult> ConnState::ack_outcome(StreamState& s, const P2pError& closed) {
  std::optional<IoResult> result;
  switch (s.send.ack_end(open(), s.closed)) {
    case SendBuffer::AckEnd::Waiting:
      break;
    case SendBuffer::AckEnd::Acked:
      result.emplace();
      break;
    case SendBuffer::AckEnd::Aborted:
      result = io_fail(s.send.abort_error());
      break;
    case SendBuffer::AckEnd::Closed:
      result = io_fail(closed);
      break;
    case SendBuffer::AckEnd::ConnectionEnded:
      result = io_fail(close_.failure());
      break;
  }
  return result;
}

void ConnState::drop_send(const std::shared_ptr<StreamState>& s) {
  if (s->send.fin_requested() || s->send.state() == SendBuffer::State::Aborted || s->closed) {
    return;
  }
  s->send.abort(p2p_error(errc::stream_reset));
  settle_ack(*s);
  if (open()) {
    ngtcp2_conn_shutdown_stream_write(conn_, 0, s->id, SendStream::kResetOnDrop);
    schedule_send();
  }
}

}  // namespace devlink::p2p::detail
