#pragma once
// The endpoint's UDP socket seam. One interface, two implementations chosen at
// build time (DEVLINK_P2P_PLAIN_SOCKET):
//  - socket_batch.cpp (Linux): reads up to a batch of datagrams per system
//    call (recvmmsg), learns the concrete local address of every datagram on
//    a socket bound to an unspecified address (IP_PKTINFO) and answers from
//    it, and sends runs of equal datagrams in one call (UDP GSO);
//  - socket_plain.cpp: what every system has (non-blocking receive_from and
//    send_to through Asio), one datagram per call. Windows builds use it; a
//    Linux build can too, so its tests keep it working.
// Nothing here names a system header: errors are errno values from <cerrno>
// (EAGAIN when nothing is waiting or the send buffer is full, ECONNREFUSED
// when a connected socket learnt that nothing listens at the peer).

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <ngtcp2/ngtcp2.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "devlink/p2p/address_record.hpp"
#include "devlink/p2p/service.hpp"
#include "limits.hpp"
#include "op.hpp"

namespace devlink::p2p::detail {

struct Datagram {
  std::size_t size = 0;
  SocketAddress local;
  SocketAddress remote;
};

// The datagrams one receive_batch call read. Its memory is reused by the
// next call: `reads` slots as large as any datagram, left uninitialised so
// only the pages a datagram touches become resident. Where the kernel hands
// several datagrams over in one read (UDP GRO), each is an item of its own,
// pointing into the slot they came in.
class ReceiveBatch {
 public:
  static constexpr std::size_t kSlot = Limits::kMaxDatagram;

  explicit ReceiveBatch(std::size_t reads = Limits::kReceiveBatch)
      : reads_(reads), memory_(new std::uint8_t[reads * kSlot]) {}
  std::size_t size() const { return items_.size(); }
  const Datagram& operator[](std::size_t i) const { return items_[i].datagram; }
  const std::uint8_t* data(std::size_t i) const { return items_[i].data; }

 private:
  friend class UdpSocket;
  struct Item {
    Datagram datagram;
    const std::uint8_t* data;
  };
  std::uint8_t* slot(std::size_t i) { return memory_.get() + i * kSlot; }
  // Adds a datagram unless the batch holds as many as it may: the rest of
  // an oversized coalesced read is dropped, as the network may drop it.
  void add(const Datagram& datagram, const std::uint8_t* data) {
    if (items_.size() < reads_ * Limits::kCoalescedPerRead) items_.push_back({datagram, data});
  }

  const std::size_t reads_;
  std::unique_ptr<std::uint8_t[]> memory_;
  std::vector<Item> items_;  // kept between calls: its capacity is reused
};

// Virtual where a relay's socket frames and unframes what passes (relay/relay_socket.hpp).
class UdpSocket {
 public:
  explicit UdpSocket(const Executor& executor) : socket(executor) {}
  virtual ~UdpSocket() = default;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // The endpoint's shared socket for incoming connections.
  P2pResult<bool> bind(const SocketAddress& address);
  // A dial's own socket, connected to `remote` (so ICMP errors reach it),
  // bound to `local_ip` when that is concrete and of the same family.
  P2pResult<bool> connect(const SocketAddress& remote, const boost::asio::ip::address& local_ip);

  // 0, or an errno value. A datagram larger than `buffer` is dropped and
  // reported as size 0. One datagram per call: a socket read this way never
  // asks the kernel to coalesce datagrams.
  virtual int receive(std::span<std::uint8_t> buffer, Datagram& out);
  // Reads what is waiting, up to a batch: 0 with at least one read done, or
  // an errno value (nothing read). Dropped datagrams are left out, so a
  // batch may be empty. On Linux, the first call asks the kernel to coalesce
  // datagrams of one flow into one read (UDP GRO): a bulk transfer then
  // costs one system call and one copy per few dozen datagrams.
  virtual int receive_batch(ReceiveBatch& batch);
  // 0, or an errno value.
  virtual int send(const ngtcp2_path& path, const std::uint8_t* data, std::size_t size);
  // Sends `size` bytes as datagrams of `segment` bytes each (the last one may
  // be shorter), in one system call where the kernel segments (UDP GSO).
  // `sent` tells how many bytes left, whole datagrams, also on error; the
  // result is 0 or the errno value that stopped it.
  virtual int send_segments(const ngtcp2_path& path, const std::uint8_t* data, std::size_t size,
                            std::size_t segment, std::size_t& sent);

  const SocketAddress& local() const { return local_; }
  // Why the path behind this socket failed, where it can tell (a relay's).
  virtual const P2pError* failure() const { return nullptr; }
  bool connected() const { return connected_; }
  virtual void close() {
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  boost::asio::ip::udp::socket socket;

 protected:
  // One datagram per call, through the virtual receive() and send(): the
  // plain socket's way, and a relay's, whose every datagram is framed alone.
  int receive_one_by_one(ReceiveBatch& batch);
  int send_one_by_one(const ngtcp2_path& path, const std::uint8_t* data, std::size_t size,
                      std::size_t segment, std::size_t& sent);

  P2pResult<bool> open(const boost::asio::ip::udp& protocol);
  // Called before binding to an unspecified address: asks the system for each
  // datagram's destination address where the implementation can use it.
  void want_local_addresses(bool v4);
  SocketAddress local_;
  bool wildcard_ = false;
  bool connected_ = false;
  bool gso_ = true;          // cleared when the kernel refuses segmentation
  bool coalescing_ = false;  // coalesced reads asked for (by the first batch read)
};

}  // namespace devlink::p2p::detail
