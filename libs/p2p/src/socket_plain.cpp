// The portable socket: one datagram per call through Asio's non-blocking
// receive_from / send_to, no packet information, no segmentation. A socket
// bound to an unspecified address reports that address as every datagram's
// local one and lets the system pick the source of what it sends.

#include <cerrno>
#include <cstring>

#include "socket.hpp"

namespace devlink::p2p::detail {

namespace {

// Asio reports would_block/try_again and the rest as system error codes;
// the seam speaks errno values.
int errno_of(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) return EAGAIN;
  // Windows reports an ICMP "port unreachable" as a reset of the connection.
  if (ec == boost::asio::error::connection_refused || ec == boost::asio::error::connection_reset)
    return ECONNREFUSED;
  if (ec == boost::asio::error::interrupted) return EINTR;
  if (ec == boost::asio::error::message_size) return EMSGSIZE;
  return ec.value() != 0 ? EIO : 0;
}

}  // namespace

void UdpSocket::want_local_addresses(bool) {}

int UdpSocket::receive(std::span<std::uint8_t> buffer, Datagram& out) {
  boost::system::error_code ec;
  SocketAddress from;
  std::size_t n =
      socket.receive_from(boost::asio::buffer(buffer.data(), buffer.size()), from, 0, ec);
  // A datagram larger than the buffer: dropped, like any truncated one.
  bool truncated = ec == boost::asio::error::message_size;
  if (ec && !truncated) return errno_of(ec);
  out.size = truncated ? 0 : n;
  out.remote = from;
  out.local = local_;
  return 0;
}

int UdpSocket::receive_batch(ReceiveBatch& batch) {
  return receive_one_by_one(batch);
}

int UdpSocket::send(const ngtcp2_path& path, const std::uint8_t* data, std::size_t size) {
  boost::system::error_code ec;
  for (;;) {
    if (connected_) {
      socket.send(boost::asio::buffer(data, size), 0, ec);
    } else {
      SocketAddress to;
      to.resize(path.remote.addrlen);
      std::memcpy(to.data(), path.remote.addr, path.remote.addrlen);
      socket.send_to(boost::asio::buffer(data, size), to, 0, ec);
    }
    if (ec != boost::asio::error::interrupted) return errno_of(ec);
  }
}

int UdpSocket::send_segments(const ngtcp2_path& path, const std::uint8_t* data, std::size_t size,
                             std::size_t segment, std::size_t& sent) {
  return send_one_by_one(path, data, size, segment, sent);
}

}  // namespace devlink::p2p::detail
