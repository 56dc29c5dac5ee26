// The parts of the socket seam every system shares: opening, binding and
// connecting, all through Asio.

#include "socket.hpp"

#include <algorithm>
#include <cerrno>

#ifdef _WIN32
#include <winsock2.h>
// After winsock2.h, which it needs.
#include <mswsock.h>
#endif

namespace devlink::p2p::detail {

namespace {

// Windows reports an ICMP "port unreachable" for any earlier send as an error
// of the next receive, also on an unconnected socket: one peer that went
// away would disturb the endpoint's reading for everyone. Only a dial's
// connected socket should hear of it.
void ignore_unreachable_peers([[maybe_unused]] boost::asio::ip::udp::socket& socket) {
#ifdef _WIN32
  BOOL report = FALSE;
  DWORD returned = 0;
  ::WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0,
             &returned, nullptr, nullptr);
#endif
}
}  // namespace

int UdpSocket::receive_one_by_one(ReceiveBatch& batch) {
  batch.items_.clear();
  for (std::size_t i = 0; i < batch.reads_;) {
    Datagram d;
    int err = receive({batch.slot(i), ReceiveBatch::kSlot}, d);
    if (err == EINTR) continue;
    if (err != 0) return i > 0 ? 0 : err;  // the error waits for the next call
    if (d.size > 0) batch.add(d, batch.slot(i));
    ++i;
  }
  return 0;
}

int UdpSocket::send_one_by_one(const ngtcp2_path& path, const std::uint8_t* data, std::size_t size,
                               std::size_t segment, std::size_t& sent) {
  sent = 0;
  if (segment == 0) segment = size;
  while (sent < size) {
    std::size_t n = std::min(segment, size - sent);
    int err = send(path, data + sent, n);
    if (err != 0) return err;
    sent += n;
  }
  return 0;
}

P2pResult<bool> UdpSocket::open(const boost::asio::ip::udp& protocol) {
  boost::system::error_code ec;
  socket.open(protocol, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return fail(p2p_error(errc::setup_failed, "cannot open udp socket: " + ec.message()));
  // Larger buffers keep bulk transfers from dropping bursts; the kernel caps
  // them at its limits, which is fine, so a refusal is ignored.
  boost::system::error_code ignored;
  socket.set_option(boost::asio::socket_base::receive_buffer_size(Limits::kSocketBuffer), ignored);
  socket.set_option(boost::asio::socket_base::send_buffer_size(Limits::kSocketBuffer), ignored);
  return true;
}

P2pResult<bool> UdpSocket::bind(const SocketAddress& address) {
  auto opened = open(address.protocol());
  if (!opened) return opened;
  ignore_unreachable_peers(socket);
  wildcard_ = address.address().is_unspecified();
  if (wildcard_) want_local_addresses(address.address().is_v4());
  boost::system::error_code ec;
  socket.bind(address, ec);
  if (!ec) local_ = socket.local_endpoint(ec);
  if (ec) {
    close();
    return fail(p2p_error(errc::bind_failed,
                          "cannot bind " + format_socket_address(address) + ": " + ec.message()));
  }
  return true;
}

P2pResult<bool> UdpSocket::connect(const SocketAddress& remote,
                                   const boost::asio::ip::address& local_ip) {
  auto opened = open(remote.protocol());
  if (!opened) return opened;
  boost::system::error_code ec;
  if (!local_ip.is_unspecified() && local_ip.is_v4() == remote.address().is_v4()) {
    socket.bind(SocketAddress(local_ip, 0), ec);
  }
  if (!ec) socket.connect(remote, ec);
  if (!ec) local_ = socket.local_endpoint(ec);
  if (ec) {
    close();
    return fail(p2p_error(errc::bind_failed,
                          "cannot reach " + format_socket_address(remote) + ": " + ec.message()));
  }
  connected_ = true;
  return true;
}

}  // namespace devlink::p2p::detail
