#include "socket.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace devlink::p2p::detail {

namespace {
constexpr int SOCKET_BUFFER = 4 << 20;
#ifndef UDP_SEGMENT
constexpr int UDP_SEGMENT = 103;
#endif
}  // namespace

P2pResult<bool> UdpSocket::open(const boost::asio::ip::udp& protocol) {
  boost::system::error_code ec;
  socket.open(protocol, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return fail(p2p_error(errc::setup_failed, "cannot open udp socket: " + ec.message()));
  int fd = socket.native_handle();
  // Larger buffers keep bulk transfers from dropping bursts; the kernel caps
  // them at its limits, which is fine.
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &SOCKET_BUFFER, sizeof SOCKET_BUFFER);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &SOCKET_BUFFER, sizeof SOCKET_BUFFER);
  return true;
}

P2pResult<bool> UdpSocket::bind(const SocketAddress& address) {
  auto opened = open(address.protocol());
  if (!opened) return opened;
  int fd = socket.native_handle();
  wildcard_ = address.address().is_unspecified();
  if (wildcard_) {
    int on = 1;
    if (address.address().is_v4()) {
      ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    } else {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    }
  }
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

int UdpSocket::receive(std::span<std::uint8_t> buffer, Datagram& out) {
  sockaddr_storage from{};
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
  if (n < 0) return errno;
  out.size = (msg.msg_flags & MSG_TRUNC) || drop_received ? 0 : static_cast<std::size_t>(n);
  out.remote = SocketAddress();
  std::memcpy(out.remote.data(), &from, std::min<std::size_t>(msg.msg_namelen, sizeof from));
  out.remote.resize(msg.msg_namelen);
  out.local = local_;
  if (wildcard_) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        boost::asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &info.ipi_addr, 4);
        out.local.address(boost::asio::ip::address_v4(b));
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        boost::asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &info.ipi6_addr, 16);
        out.local.address(boost::asio::ip::address_v6(b));
      }
    }
  }
  return 0;
}

int UdpSocket::send(const ngtcp2_path& path, const std::uint8_t* data, std::size_t size) {
  return send_one(path, data, size, 0);
}

int UdpSocket::send_segments(const ngtcp2_path& path, const std::uint8_t* data, std::size_t size,
                             std::size_t segment, std::size_t& sent) {
  sent = 0;
  if (size <= segment || segment == 0) {
    int err = send_one(path, data, size, 0);
    if (err == 0) sent = size;
    return err;
  }
  if (gso_) {
    int err = send_one(path, data, size, segment);
    if (err == 0) {
      sent = size;
      return 0;
    }
    // No segmentation offload here (older kernel, odd device): send the
    // datagrams one by one from now on.
    if (err != EIO && err != EINVAL && err != EOPNOTSUPP && err != ENOPROTOOPT && err != EMSGSIZE) {
      return err;
    }
    gso_ = false;
  }
  while (sent < size) {
    std::size_t n = std::min(segment, size - sent);
    int err = send_one(path, data + sent, n, 0);
    if (err != 0) return err;
    sent += n;
  }
  return 0;
}

int UdpSocket::send_one(const ngtcp2_path& path, const std::uint8_t* data, std::size_t size,
                        std::size_t segment) {
  iovec iov{const_cast<std::uint8_t*>(data), size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char
      control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msg.msg_control = control;
  std::size_t control_len = 0;
  if (!connected_) {
    msg.msg_name = path.remote.addr;
    msg.msg_namelen = path.remote.addrlen;
    if (wildcard_) {
      // Answer from the address the peer wrote to.
      cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
      const sockaddr* local = path.local.addr;
      if (local->sa_family == AF_INET) {
        in_pktinfo info{};
        info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(local)->sin_addr;
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        control_len = CMSG_SPACE(sizeof info);
      } else {
        in6_pktinfo info{};
        info.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(local)->sin6_addr;
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        control_len = CMSG_SPACE(sizeof info);
      }
    }
  }
  if (segment != 0) {
    auto* c = reinterpret_cast<cmsghdr*>(control + control_len);
    std::uint16_t gso_size = static_cast<std::uint16_t>(segment);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof gso_size);
    std::memcpy(CMSG_DATA(c), &gso_size, sizeof gso_size);
    control_len += CMSG_SPACE(sizeof gso_size);
  }
  msg.msg_controllen = control_len;
  if (control_len == 0) msg.msg_control = nullptr;
  for (;;) {
    ssize_t n = ::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace devlink::p2p::detail
