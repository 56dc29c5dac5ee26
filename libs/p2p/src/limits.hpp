#pragma once
// Sizes, limits and tuning constants of the endpoint and its connections,
// in one place.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace devlink::p2p::detail {

struct Limits {
  static constexpr std::uint64_t kStreamWindow = 2 << 20;      // > one 1 MiB + 4 byte frame
  static constexpr std::uint64_t kMaxStreamWindow = 16 << 20;  // auto-tuning ceiling
  static constexpr std::uint64_t kConnWindow = 16 << 20;
  static constexpr std::uint64_t kMaxConnWindow = 64 << 20;
  static constexpr std::uint64_t kMaxStreamsBidi = 128;  // peer may open this many at once
  static constexpr std::uint64_t kSendBuffer = 4 << 20;  // queued, unacknowledged bytes per stream
  static constexpr std::size_t kServerCidLen = 18;
  static constexpr std::size_t kClientCidLen = 17;
  // Before its first RTT sample ngtcp2 paces and times retransmissions as
  // if the RTT were this. Its default (333 ms) stalls a loopback handshake
  // by ~20 ms of pacing; a few milliseconds resend the Initial every few
  // milliseconds on a real path. The first probe goes after about 3x this
  // (75 ms), the next after 9x (225 ms): a 100 ms path sees the Initial
  // resent at most once, and loopback pacing costs about 1.5 ms at most.
  static constexpr std::chrono::milliseconds kInitialRtt{25};
  static constexpr std::chrono::milliseconds kMaxDrain{1000};
  // How often a publishing endpoint bound to an unspecified address lists
  // its interfaces again, so a new or lost address reaches its record.
  static constexpr std::chrono::seconds kInterfacePoll{10};
  // The longest this side holds back an acknowledgement (ngtcp2's and QUIC's
  // default; ngtcp2 holds it for an eighth of the round trip, at most this).
  static constexpr std::chrono::milliseconds kMaxAckDelay{25};
  static constexpr std::size_t kMaxReason = 1024;
  // The packet scratch buffer of an endpoint: one send pass fills it with
  // packets that leave together.
  static constexpr std::size_t kTxBuffer = 64 * 1024;
  // Times, and for how long, a waiting send pass lets callers' newer stream
  // operations go first before it runs anyway: far below any RTT or
  // acknowledgement delay, enough for a wave of 100 streams to share packets.
  static constexpr int kMaxSendDeferrals = 64;
  static constexpr std::chrono::microseconds kMaxSendWait{200};
  // Incoming handshakes in progress past which a new Initial gets a Retry
  // (address validation) instead of state, and the most there may be at all.
  static constexpr std::size_t kRetryThreshold = 16;
  static constexpr std::size_t kMaxHalfOpen = 64;

  // Reading. The endpoint's socket reads up to kReceiveBatchesPerWake
  // batches of kReceiveBatch reads per wake-up, a dial's socket batches of
  // kConnReceiveBatch reads, a hosted relay's socket kDatagramsPerWake
  // datagrams: bounded, so timers and other sockets get their turn under a
  // flood. One read may bring several datagrams the kernel coalesced (UDP
  // GRO: up to 64 of one flow, in the kernels we run on); a batch keeps room
  // for kCoalescedPerRead datagrams per read and drops what exceeds it. A
  // datagram larger than kMaxDatagram (what UDP carries at most) is dropped.
  static constexpr int kReceiveBatchesPerWake = 8;
  static constexpr std::size_t kReceiveBatch = 16;
  static constexpr std::size_t kConnReceiveBatch = 4;
  static constexpr std::size_t kCoalescedPerRead = 64;
  static constexpr int kDatagramsPerWake = 64;
  static constexpr std::size_t kMaxDatagram = 65536;
  // The kernel's receive and send buffers asked for on every socket.
  static constexpr int kSocketBuffer = 4 << 20;

  // Sending. Bytes of packets sent in one call: under the 65507 bytes of a
  // UDP datagram, the limit for a segmented send too; at most
  // kMaxSegments datagrams per segmented send.
  static constexpr std::size_t kMaxSendBatch = 65000;
  static constexpr std::size_t kMaxSegments = 32;
  // Packets one send pass writes before letting other work run.
  static constexpr int kMaxWritesPerPass = 2048;
  // Chunks of a stream's send buffer handed to ngtcp2 in one write.
  static constexpr std::size_t kMaxSendVecs = 16;

  // How long the direct addresses of a record have to themselves before the
  // relay path joins the dial: a direct path that works answers well within
  // it, and a relay path costs its allocation's round trips on top.
  static constexpr std::chrono::milliseconds kRelayHeadStart{250};
};

}  // namespace devlink::p2p::detail
