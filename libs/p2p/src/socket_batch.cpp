// The Linux socket: batch receive (recvmmsg) of coalesced datagrams (UDP GRO),
// each datagram's local address (IP_PKTINFO / IPV6_RECVPKTINFO) on a wildcard
// socket, segmented sends (UDP GSO).

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "socket.hpp"

namespace devlink::p2p::detail {

namespace {

#ifndef UDP_SEGMENT
constexpr int UDP_SEGMENT = 103;
#endif
#ifndef UDP_GRO
constexpr int UDP_GRO = 104;
#endif

// Room for either family's packet information, and the size of coalesced
// datagrams.
constexpr std::size_t kControl = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int));

// The receive-side buffers of one datagram.
struct Slot {
  sockaddr_storage from;
  iovec iov;
  alignas(cmsghdr) char control[kControl];
};

void prepare(msghdr& msg, Slot& slot, std::uint8_t* buffer, std::size_t size) {
  slot.iov = {buffer, size};
  msg = {};
  msg.msg_name = &slot.from;
  msg.msg_namelen = sizeof slot.from;
  msg.msg_iov = &slot.iov;
  msg.msg_iovlen = 1;
  msg.msg_control = slot.control;
  msg.msg_controllen = sizeof slot.control;
}

// Fills `out` from a received message; the local address comes from the
// packet information when the socket asked for it. Returns the size of each
// datagram the kernel coalesced into the message (the last may be shorter),
// or 0 when it holds one datagram.
std::size_t describe(const msghdr& msg, const SocketAddress& bound, bool wildcard, Datagram& out) {
  out.remote = SocketAddress();
  std::memcpy(out.remote.data(), msg.msg_name,
              std::min<std::size_t>(msg.msg_namelen, sizeof(sockaddr_storage)));
  out.remote.resize(msg.msg_namelen);
  out.local = bound;
  std::size_t segment = 0;
  auto& m = const_cast<msghdr&>(msg);  // the CMSG macros take a non-const header
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      if (size > 0) segment = static_cast<std::size_t>(size);
    } else if (!wildcard) {
      continue;
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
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
  return segment;
}

// One sendmsg: to the path's remote unless connected, from the path's local
// address on a wildcard socket, cut into `segment`-byte datagrams when nonzero.
int send_message(int fd, bool connected, bool wildcard, const ngtcp2_path& path,
                 const std::uint8_t* data, std::size_t size, std::size_t segment) {
  iovec iov{const_cast<std::uint8_t*>(data), size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[kControl + CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msg.msg_control = control;
  std::size_t control_len = 0;
  if (!connected) {
    msg.msg_name = path.remote.addr;
    msg.msg_namelen = path.remote.addrlen;
    if (wildcard) {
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
    ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

void UdpSocket::want_local_addresses(bool v4) {
  int on = 1;
  int fd = socket.native_handle();
  if (v4) {
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
  }
}

int UdpSocket::receive(std::span<std::uint8_t> buffer, Datagram& out) {
  Slot slot;
  msghdr msg;
  prepare(msg, slot, buffer.data(), buffer.size());
  ssize_t n = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
  if (n < 0) return errno;
  auto size = static_cast<std::size_t>(n);
  out.size = (msg.msg_flags & MSG_TRUNC) ? 0 : size;
  describe(msg, local_, wildcard_, out);
  return 0;
}

int UdpSocket::receive_batch(ReceiveBatch& batch) {
  batch.items_.clear();
  if (!coalescing_) {
    // Asked once; a kernel without it (before Linux 5.0) keeps datagrams apart.
    int on = 1;
    ::setsockopt(socket.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on);
    coalescing_ = true;
  }
  std::array<Slot, Limits::kReceiveBatch> slots;
  std::array<mmsghdr, Limits::kReceiveBatch> msgs;
  const std::size_t reads = std::min(batch.reads_, msgs.size());
  for (std::size_t i = 0; i < reads; ++i) {
    prepare(msgs[i].msg_hdr, slots[i], batch.slot(i), ReceiveBatch::kSlot);
    msgs[i].msg_len = 0;
  }
  int n;
  do {
    n = ::recvmmsg(socket.native_handle(), msgs.data(), static_cast<unsigned>(reads), MSG_DONTWAIT,
                   nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    const msghdr& msg = msgs[i].msg_hdr;
    if (msg.msg_flags & MSG_TRUNC) continue;
    const std::size_t size = msgs[i].msg_len;
    Datagram d;
    const std::size_t segment = describe(msg, local_, wildcard_, d);
    const std::uint8_t* data = batch.slot(i);
    // One datagram, or several of `segment` bytes each (the last may be shorter).
    const std::size_t step = segment > 0 ? segment : std::max<std::size_t>(size, 1);
    for (std::size_t at = 0; at < size; at += step) {
      d.size = std::min(step, size - at);
      batch.add(d, data + at);
    }
  }
  return 0;
}

int UdpSocket::send(const ngtcp2_path& path, const std::uint8_t* data, std::size_t size) {
  return send_message(socket.native_handle(), connected_, wildcard_, path, data, size, 0);
}

int UdpSocket::send_segments(const ngtcp2_path& path, const std::uint8_t* data, std::size_t size,
                             std::size_t segment, std::size_t& sent) {
  const int fd = socket.native_handle();
  sent = 0;
  if (size <= segment || segment == 0) {
    int err = send_message(fd, connected_, wildcard_, path, data, size, 0);
    if (err == 0) sent = size;
    return err;
  }
  if (gso_) {
    int err = send_message(fd, connected_, wildcard_, path, data, size, segment);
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
    int err = send_message(fd, connected_, wildcard_, path, data + sent, n, 0);
    if (err != 0) return err;
    sent += n;
  }
  return 0;
}

}  // namespace devlink::p2p::detail
