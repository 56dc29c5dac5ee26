#pragma once
// The packets of one connection out: one send pass asks ngtcp2 for packets
// until it has nothing more (or congestion control, pacing or a full socket
// holds them back), taking stream data round robin, one packet per stream.
// Packets collect in the endpoint's scratch buffer and leave together, the
// kernel cutting them into datagrams where it can (UDP GSO behind
// UdpSocket::send_segments).

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <ngtcp2/ngtcp2.h>

#include "socket.hpp"
#include "stream_state.hpp"

namespace devlink::p2p::detail {

class PacketWriter {
 public:
  // The connection, told what the writer learns.
  class Host {
   public:
    // ngtcp2 takes no more data on `s` (reset, or stopped by the peer).
    virtual void stream_write_shut(StreamState& s) = 0;
    // The connected socket reports that nothing listens at the peer.
    virtual void socket_refused() = 0;
    // A full socket drained and what waited left: time for a new pass.
    virtual void socket_writable() = 0;
    // Keeps the connection alive while the writer waits for the socket.
    virtual std::shared_ptr<void> keep_alive() = 0;

   protected:
    ~Host() = default;
  };

  enum class Outcome {
    Done,     // nothing left, or the rest waits for the timer (pacing) or the socket
    More,     // a pass's share of packets left; schedule another pass
    Refused,  // socket_refused() was the answer: the connection ends
    Failed,   // ngtcp2 failed with `error()`: the connection ends
  };

  // `host` owns this writer; `scratch` is shared by the endpoint's connections.
  PacketWriter(Host& host, std::shared_ptr<UdpSocket> socket,
               std::shared_ptr<std::vector<std::uint8_t>> scratch)
      : host_(host), socket_(std::move(socket)), scratch_(std::move(scratch)) {}

  // Queues `s` for the next passes while it has something to send.
  void enqueue(const std::shared_ptr<StreamState>& s);
  // Asks ngtcp2 in the next pass whether `s` still takes data, with a write
  // of nothing: a STOP_SENDING from the peer shuts the stream's sending half
  // without any callback, so a stream with nothing left to send (its bytes
  // out, waiting for their acknowledgement) learns of it only this way.
  void probe(const std::shared_ptr<StreamState>& s);
  // One pass at `ts`. Also records the send time with ngtcp2.
  Outcome write(ngtcp2_conn* conn, std::uint64_t ts);
  int error() const { return error_; }
  // A full socket holds packets: passes wait for socket_writable().
  bool blocked() const { return blocked_; }

 private:
  // Takes the next stream to probe, else the next with data, round robin.
  std::shared_ptr<StreamState> next_stream(bool& probing);
  // Sends `size` bytes of packets, all `segment` bytes but the last.
  // False when they did not all leave (kept for later, or refused).
  bool send(const ngtcp2_path& path, const std::uint8_t* data, std::size_t size,
            std::size_t segment);
  void wait_writable();

  Host& host_;
  std::shared_ptr<UdpSocket> socket_;
  std::shared_ptr<std::vector<std::uint8_t>> scratch_;
  std::deque<std::shared_ptr<StreamState>> queue_;
  std::vector<std::shared_ptr<StreamState>> probes_;
  int error_ = 0;
  bool refused_ = false;
  // What a full socket did not take, sent when it drains.
  bool blocked_ = false;
  std::vector<std::uint8_t> pending_;
  std::size_t pending_segment_ = 0;
  ngtcp2_path_storage pending_path_{};
};

}  // namespace devlink::p2p::detail
