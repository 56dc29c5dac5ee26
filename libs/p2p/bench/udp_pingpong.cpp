// The yardstick for one round trip on this machine: two processes bounce a
// 32-byte UDP datagram over loopback.
//   devlink_udp_pingpong [round trips=20000]
// Prints "udp_pingpong_p50_us <value>" and "udp_pingpong_p99_us <value>".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

int loopback_socket(sockaddr_in& bound) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int warmup = 500;
  sockaddr_in a{}, b{};
  int fa = loopback_socket(a), fb = loopback_socket(b);
  if (fa < 0 || fb < 0 || ::connect(fa, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0 ||
      ::connect(fb, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("udp sockets");
    return 1;
  }
  pid_t echo = ::fork();
  if (echo == 0) {
    ::close(fa);
    char buf[64];
    for (int i = 0; i < n + warmup; ++i) {
      ssize_t k = ::recv(fb, buf, sizeof buf, 0);
      if (k < 0 || ::send(fb, buf, static_cast<std::size_t>(k), 0) < 0) ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(fb);
  std::vector<double> t;
  t.reserve(static_cast<std::size_t>(n));
  char msg[32] = {}, back[64];
  for (int i = 0; i < n + warmup; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (::send(fa, msg, sizeof msg, 0) < 0 || ::recv(fa, back, sizeof back, 0) < 0) {
      std::perror("ping");
      ::kill(echo, SIGKILL);
      ::waitpid(echo, nullptr, 0);
      return 1;
    }
    if (i >= warmup) {
      t.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  ::waitpid(echo, nullptr, 0);
  std::sort(t.begin(), t.end());
  std::printf("udp_pingpong_p50_us %.2f\n", t[t.size() / 2]);
  std::printf("udp_pingpong_p99_us %.2f\n", t[t.size() * 99 / 100]);
  return 0;
}
