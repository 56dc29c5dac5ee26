// The parts of the socket seam every system shares: opening, binding and
// connecting, all through Asio.

#include "socket.hpp"

namespace devlink::p2p::detail {

namespace {
constexpr int SOCKET_BUFFER = 4 << 20;
}

P2pResult<bool> UdpSocket::open(const boost::asio::ip::udp& protocol) {
  boost::system::error_code ec;
  socket.open(protocol, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return fail(p2p_error(errc::setup_failed, "cannot open udp socket: " + ec.message()));
  // Larger buffers keep bulk transfers from dropping bursts; the kernel caps
  // them at its limits, which is fine, so a refusal is ignored.
  boost::system::error_code ignored;
  socket.set_option(boost::asio::socket_base::receive_buffer_size(SOCKET_BUFFER), ignored);
  socket.set_option(boost::asio::socket_base::send_buffer_size(SOCKET_BUFFER), ignored);
  return true;
}

P2pResult<bool> UdpSocket::bind(const SocketAddress& address) {
  auto opened = open(address.protocol());
  if (!opened) return opened;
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
