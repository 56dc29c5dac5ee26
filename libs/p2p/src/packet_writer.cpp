#include "packet_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace devlink::p2p::detail {

namespace {

bool same_path(const ngtcp2_path& a, const ngtcp2_path& b) {
  return a.local.addrlen == b.local.addrlen && a.remote.addrlen == b.remote.addrlen &&
         std::memcmp(a.local.addr, b.local.addr, a.local.addrlen) == 0 &&
         std::memcmp(a.remote.addr, b.remote.addr, a.remote.addrlen) == 0;
}

}  // namespace

void PacketWriter::enqueue(const std::shared_ptr<StreamState>& s) {
  if (s->queued || s->blocked || !s->send.has_pending()) return;
  s->queued = true;
  queue_.push_back(s);
}

void PacketWriter::probe(const std::shared_ptr<StreamState>& s) {
  if (s->probed || s->queued) return;  // a queued stream is asked by its next write
  s->probed = true;
  probes_.push_back(s);
}

std::shared_ptr<StreamState> PacketWriter::next_stream(bool& probing) {
  probing = !probes_.empty();
  if (probing) {
    auto s = std::move(probes_.back());
    probes_.pop_back();
    s->probed = false;
    return s;
  }
  while (!queue_.empty()) {
    auto& front = queue_.front();
    if (front->send.has_pending() && !front->blocked) return front;
    front->queued = false;
    queue_.pop_front();
  }
  return nullptr;
}

PacketWriter::Outcome PacketWriter::write(ngtcp2_conn* conn, std::uint64_t ts) {
  if (blocked_) return Outcome::Done;
  if (scratch_->size() < Limits::kTxBuffer) scratch_->resize(Limits::kTxBuffer);
  std::uint8_t* const buffer = scratch_->data();
  const std::size_t capacity = std::min(scratch_->size(), Limits::kMaxSendBatch);
  const std::size_t max_packet =
      std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), capacity);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  bool more = false;
  // Packets collect in the buffer and leave together: all of one size but
  // the last, on one path.
  ngtcp2_path_storage batch_path;
  ngtcp2_path_storage_zero(&batch_path);
  std::size_t batch = 0, segment = 0, count = 0;
  // ngtcp2 has a packet open (it answered "write more"): it must be finished
  // by the next write before the pass may end.
  bool packet_open = false;
  auto send_batch = [&] {
    if (batch == 0) return true;
    bool ok = send(batch_path.path, buffer, batch, segment);
    batch = count = 0;
    return ok;
  };
  for (int turn = 0;; ++turn) {
    if (batch + max_packet > capacity && !send_batch()) break;
    if (turn >= Limits::kMaxWritesPerPass && !packet_open) {
      more = true;  // let other work run; continue in a moment
      break;
    }
    bool probing = false;
    std::shared_ptr<StreamState> s = next_stream(probing);
    std::int64_t sid = -1;
    ngtcp2_vec vec[SendBuffer::kMaxVecs];
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    bool fin = false;
    if (s) {
      sid = s->id;
      if (!probing) nvec = s->send.unsent(vec, fin);
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    }
    ngtcp2_ssize accepted = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buffer + batch, max_packet,
                                               &accepted, flags, sid, vec, nvec, ts);
    if (s && accepted >= 0 && !probing) s->send.on_sent(static_cast<std::size_t>(accepted), fin);
    packet_open = n == NGTCP2_ERR_WRITE_MORE;
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->blocked = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        host_.stream_write_shut(*s);
        continue;
      }
      // What ngtcp2 already counts as sent goes ahead of the close.
      send_batch();
      error_ = static_cast<int>(n);
      return refused_ ? Outcome::Refused : Outcome::Failed;
    }
    if (n == 0) {
      if (probing) continue;  // the stream still takes data; nothing else to send for it
      break;                  // nothing more, or the rest waits for congestion window or pacing
    }
    if (s && !probing && queue_.size() > 1 && queue_.front() == s) {
      // Round robin between streams, one packet each.
      queue_.pop_front();
      queue_.push_back(s);
    }
    auto size = static_cast<std::size_t>(n);
    if (count > 0 && (size > segment || !same_path(ps.path, batch_path.path))) {
      // It cannot join the batch: send the batch, then start a new one.
      std::size_t at = batch;
      if (!send_batch()) {
        // The unsent batch is kept; this packet is lost to the full socket
        // buffer like any dropped datagram, and QUIC resends its frames.
        break;
      }
      std::memmove(buffer, buffer + at, size);
    }
    if (count == 0) {
      segment = size;
      ngtcp2_path_storage_init(&batch_path, ps.path.local.addr, ps.path.local.addrlen,
                               ps.path.remote.addr, ps.path.remote.addrlen, nullptr);
    }
    batch += size;
    ++count;
    if ((size < segment || count == Limits::kMaxSegments) && !send_batch()) break;
  }
  send_batch();
  if (refused_) return Outcome::Refused;
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  return more ? Outcome::More : Outcome::Done;
}

bool PacketWriter::send(const ngtcp2_path& path, const std::uint8_t* data, std::size_t size,
                        std::size_t segment) {
  if (refused_) return false;
  std::size_t sent = 0;
  int err = socket_->send_segments(path, data, size, segment, sent);
  if (err == 0) return true;
  if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
    // The socket buffer is full: keep what did not leave, wait until it drains.
    pending_.assign(data + sent, data + size);
    pending_segment_ = segment;
    ngtcp2_path_storage_init(&pending_path_, path.local.addr, path.local.addrlen, path.remote.addr,
                             path.remote.addrlen, nullptr);
    wait_writable();
    return false;
  }
  if (err == ECONNREFUSED && socket_->connected()) {
    refused_ = true;
    return false;
  }
  return true;  // any other error: the packets count as lost, QUIC resends
}

void PacketWriter::wait_writable() {
  blocked_ = true;
  socket_->socket.async_wait(
      boost::asio::ip::udp::socket::wait_write,
      [this, keep = host_.keep_alive()](boost::system::error_code ec) {
        blocked_ = false;
        if (ec) return;
        std::vector<std::uint8_t> packets = std::move(pending_);
        pending_.clear();
        if (!send(pending_path_.path, packets.data(), packets.size(), pending_segment_)) {
          if (refused_) host_.socket_refused();
          return;
        }
        host_.socket_writable();
      });
}

}  // namespace devlink::p2p::detail
