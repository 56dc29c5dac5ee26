#pragma once
// A non-blocking UDP socket read and written with recvmsg/sendmsg, so that a
// socket bound to an unspecified address still learns (IP_PKTINFO) and uses
// the concrete local address of every datagram: ngtcp2 paths always carry a
// concrete local address.

#include <cstdint>
#include <span>
#include <string>

#include <ngtcp2/ngtcp2.h>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include "devlink/p2p/address_record.hpp"
#include "devlink/p2p/service.hpp"
#include "op.hpp"

namespace devlink::p2p::detail {

struct Datagram {
  std::size_t size = 0;
  SocketAddress local;
  SocketAddress remote;
};

class UdpSocket {
 public:
  explicit UdpSocket(const Strand& strand) : socket(strand) {}

  // The endpoint's shared socket for incoming connections.
  P2pResult<bool> bind(const SocketAddress& address);
  // A dial's own socket, connected to `remote` (so ICMP errors reach it),
  // bound to `local_ip` when that is concrete and of the same family.
  P2pResult<bool> connect(const SocketAddress& remote, const boost::asio::ip::address& local_ip);

  // 0, or an errno value (EAGAIN when nothing is waiting). A datagram larger
  // than `buffer`, or any while `drop_received` is set, is dropped and
  // reported as size 0.
  int receive(std::span<std::uint8_t> buffer, Datagram& out);
  // 0, or an errno value (EAGAIN when the socket buffer is full).
  int send(const ngtcp2_path& path, const std::uint8_t* data, std::size_t size);
  // Sends `size` bytes as datagrams of `segment` bytes each (the last one may
  // be shorter), in one system call where the kernel segments (UDP GSO).
  // `sent` tells how many bytes left, whole datagrams, also on error; the
  // result is 0 or the errno value that stopped it.
  int send_segments(const ngtcp2_path& path, const std::uint8_t* data, std::size_t size,
                    std::size_t segment, std::size_t& sent);
  // Datagrams one send_segments call may carry.
  static constexpr std::size_t MAX_SEGMENTS = 32;

  const SocketAddress& local() const { return local_; }
  bool connected() const { return connected_; }
  void close() {
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  boost::asio::ip::udp::socket socket;
  // Test seam: while set, every received datagram is read and discarded.
  bool drop_received = false;

 private:
  P2pResult<bool> open(const boost::asio::ip::udp& protocol);
  SocketAddress local_;
  int send_one(const ngtcp2_path& path, const std::uint8_t* data, std::size_t size,
               std::size_t segment);
  bool wildcard_ = false;
  bool connected_ = false;
  bool gso_ = true;  // cleared when the kernel refuses segmentation
};

}  // namespace devlink::p2p::detail
