#pragma once
// Sizes, limits and tuning constants of the endpoint and its connections,
// in one place.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace devlink::p2p::detail {

struct Limits {
  static constexpr std::uint64_t STREAM_WINDOW = 2 << 20;       // > one 1 MiB + 4 byte frame
  static constexpr std::uint64_t MAX_STREAM_WINDOW = 16 << 20;  // auto-tuning ceiling
  static constexpr std::uint64_t CONN_WINDOW = 16 << 20;
  static constexpr std::uint64_t MAX_CONN_WINDOW = 64 << 20;
  static constexpr std::uint64_t MAX_STREAMS_BIDI = 128;  // peer may open this many at once
  static constexpr std::uint64_t SEND_BUFFER = 4 << 20;   // queued, unacknowledged bytes per stream
  static constexpr std::size_t SERVER_CID_LEN = 18;
  static constexpr std::size_t CLIENT_CID_LEN = 17;
  // Before its first RTT sample ngtcp2 paces and times retransmissions as
  // if the RTT were this. Its default (333 ms) stalls a loopback handshake
  // by ~20 ms of pacing; a few milliseconds resend the Initial every few
  // milliseconds on a real path. The first probe goes after about 3x this
  // (75 ms), the next after 9x (225 ms): a 100 ms path sees the Initial
  // resent at most once, and loopback pacing costs about 1.5 ms at most.
  static constexpr std::chrono::milliseconds INITIAL_RTT{25};
  static constexpr std::chrono::milliseconds MAX_DRAIN{1000};
  // How often a publishing endpoint bound to an unspecified address lists
  // its interfaces again, so a new or lost address reaches its record.
  static constexpr std::chrono::seconds INTERFACE_POLL{10};
  // The longest this side holds back an acknowledgement (ngtcp2's and QUIC's
  // default; ngtcp2 holds it for an eighth of the round trip, at most this).
  static constexpr std::chrono::milliseconds MAX_ACK_DELAY{25};
  static constexpr std::size_t MAX_REASON = 1024;
  // The packet scratch buffer of an endpoint: one send pass fills it with
  // packets that leave together.
  static constexpr std::size_t TX_BUFFER = 64 * 1024;
  // Times, and for how long, a waiting send pass lets callers' newer stream
  // operations go first before it runs anyway: far below any RTT or
  // acknowledgement delay, enough for a wave of 100 streams to share packets.
  static constexpr int MAX_SEND_DEFERRALS = 64;
  static constexpr std::chrono::microseconds MAX_SEND_WAIT{200};
  // Incoming handshakes in progress past which a new Initial gets a Retry
  // (address validation) instead of state, and the most there may be at all.
  static constexpr std::size_t RETRY_THRESHOLD = 16;
  static constexpr std::size_t MAX_HALF_OPEN = 64;

  // Reading. The endpoint's socket reads up to RECEIVE_BATCHES_PER_WAKE
  // batches of RECEIVE_BATCH datagrams per wake-up, a dial's or a relay's
  // socket DATAGRAMS_PER_WAKE datagrams: bounded, so timers and other sockets
  // get their turn under a flood. A datagram larger than MAX_DATAGRAM (what
  // UDP carries at most) is dropped.
  static constexpr int RECEIVE_BATCHES_PER_WAKE = 8;
  static constexpr std::size_t RECEIVE_BATCH = 16;
  static constexpr int DATAGRAMS_PER_WAKE = 64;
  static constexpr std::size_t MAX_DATAGRAM = 65536;
  // The kernel's receive and send buffers asked for on every socket.
  static constexpr int SOCKET_BUFFER = 4 << 20;

  // Sending. Bytes of packets sent in one call: under the 65507 bytes of a
  // UDP datagram, the limit for a segmented send too; at most
  // MAX_SEGMENTS datagrams per segmented send.
  static constexpr std::size_t MAX_SEND_BATCH = 65000;
  static constexpr std::size_t MAX_SEGMENTS = 32;
  // Packets one send pass writes before letting other work run.
  static constexpr int MAX_WRITES_PER_PASS = 2048;
  // Chunks of a stream's send buffer handed to ngtcp2 in one write.
  static constexpr std::size_t MAX_SEND_VECS = 16;

  // How long the direct addresses of a record have to themselves before the
  // relay path joins the dial: a direct path that works answers well within
  // it, and a relay path costs its allocation's round trips on top.
  static constexpr std::chrono::milliseconds RELAY_HEAD_START{250};
};

}  // namespace devlink::p2p::detail
