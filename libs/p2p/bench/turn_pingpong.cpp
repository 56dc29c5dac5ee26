// The yardstick for one round trip through a TURN server on this machine:
// two processes, each with an allocation of its own on the same server,
// bounce a 64-byte datagram (about the size of the endpoint's small exchange
// packets) as ChannelData both ways. A round trip crosses the server four
// times, as a relayed QUIC exchange does.
//   devlink_turn_pingpong [round trips=5000]
// The server and the users come from DEVLINK_BENCH_RELAY (bench_relay.hpp).
// Prints "turn_pingpong_p50_us", "turn_pingpong_mean_us" and
// "turn_pingpong_p99_us" lines with values, after a "#" line naming the shape.
//
// Both allocations are made in one process over blocking sockets with the
// layer's own TurnAllocation, until each side has a channel to the other;
// then it forks: the child keeps the host's allocation and echoes, the
// parent keeps the phone's and times. Loopback only.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "bench_relay.hpp"
#include "relay/turn_allocation.hpp"

using namespace devlink::p2p;
using detail::TurnAllocation;
using Clock = TurnAllocation::Clock;

namespace {

constexpr std::size_t kPayload = 64;
constexpr int kWarmup = 500;
// A round trip not back within this is counted lost and left out.
constexpr int kRoundTripTimeoutMs = 1000;
constexpr int kMaxLost = 10;
// The echoing child ends when the parent is silent this long.
constexpr int kEchoIdleS = 5;
constexpr auto kSetupLimit = std::chrono::seconds(10);

int connected_socket(const SocketAddress& server) {
  int fd = ::socket(server.protocol().family(), SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  if (::connect(fd, server.data(), static_cast<socklen_t>(server.size())) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One allocation and its socket, connected to the server.
struct Side {
  Side(const char* side, const RelayServer& server, RelayTiming timing)
      : name(side), fd(connected_socket(server.address)), turn(server, timing) {}
  const char* name;
  int fd;
  TurnAllocation turn;
  std::vector<std::uint8_t> frame;
  std::array<std::uint8_t, 2048> buffer{};
};

void set_receive_timeout(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Sends what the allocation queued; a lost request goes again on its timer.
void flush(Side& s) {
  for (const auto& m : s.turn.outbox()) (void)::send(s.fd, m.data(), m.size(), 0);
  s.turn.outbox().clear();
}

void send_to_peer(Side& s, const SocketAddress& peer, std::span<const std::uint8_t> payload) {
  s.turn.frame(peer, payload, s.frame, Clock::now());
  (void)::send(s.fd, s.frame.data(), s.frame.size(), 0);
  flush(s);
}

// Whether `s` frames datagrams for `peer` as ChannelData by now; until then
// framing one also asks for the channel (the framed datagram is not sent).
bool has_channel(Side& s, const SocketAddress& peer) {
  const std::uint8_t probe[1] = {0};
  s.turn.frame(peer, probe, s.frame, Clock::now());
  flush(s);
  return detail::stun::classify(s.frame) == detail::stun::Framing::channel_data;
}

// Feeds both sides the server's answers and their timers until `done`, a
// side fails, or kSetupLimit passes.
bool drive(Side& a, Side& b, const std::function<bool()>& done) {
  const auto deadline = Clock::now() + kSetupLimit;
  Side* sides[2] = {&a, &b};
  // Each round waits at most 50 ms, so the count bounds it too.
  for (int round = 0; round < 1000; ++round) {
    const auto now = Clock::now();
    for (Side* s : sides) {
      s->turn.on_timer(now);
      flush(*s);
      if (s->turn.state() == TurnAllocation::State::failed) {
        std::fprintf(stderr, "devlink_turn_pingpong: %s: %s\n", s->name,
                     s->turn.failure().text.c_str());
        return false;
      }
    }
    if (done()) return true;
    if (now >= deadline) break;
    auto next = std::min({a.turn.next_timer(), b.turn.next_timer(), deadline});
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    pollfd fds[2] = {{a.fd, POLLIN, 0}, {b.fd, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(std::clamp<long long>(wait, 0, 50))) < 0 &&
        errno != EINTR) {
      std::perror("poll");
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLERR))) continue;
      Side& s = *sides[i];
      ssize_t k = ::recv(s.fd, s.buffer.data(), s.buffer.size(), MSG_DONTWAIT);
      if (k < 0) {
        if (errno == ECONNREFUSED) {
          std::fprintf(stderr, "devlink_turn_pingpong: nothing listens at the TURN server\n");
          return false;
        }
        continue;
      }
      (void)s.turn.receive({s.buffer.data(), static_cast<std::size_t>(k)}, Clock::now());
      flush(s);
    }
  }
  std::fprintf(stderr, "devlink_turn_pingpong: the allocations were not ready within %lld s\n",
               static_cast<long long>(kSetupLimit.count()));
  return false;
}

// The next peer datagram that reaches `s` within its receive timeout (the
// allocation's own messages are handled on the way); empty on timeout.
std::optional<TurnAllocation::PeerDatagram> next_from_peer(Side& s) {
  for (int i = 0; i < 100; ++i) {
    ssize_t k = ::recv(s.fd, s.buffer.data(), s.buffer.size(), 0);
    if (k < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    const auto now = Clock::now();
    auto peer = s.turn.receive({s.buffer.data(), static_cast<std::size_t>(k)}, now);
    if (now >= s.turn.next_timer()) s.turn.on_timer(now);
    flush(s);
    if (peer) return peer;
  }
  return std::nullopt;
}

// The child: echoes every ping until the quit message or silence.
[[noreturn]] void echo(Side& host) {
  set_receive_timeout(host.fd, kEchoIdleS * 1000);
  for (;;) {
    auto got = next_from_peer(host);
    if (!got || got->payload.empty() || got->payload[0] == 'q') break;
    send_to_peer(host, got->peer, got->payload);
  }
  host.turn.release();
  flush(host);
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  if (n <= 0) {
    std::fprintf(stderr, "usage: devlink_turn_pingpong [round trips=5000]\n");
    return 2;
  }
  auto relay = bench::bench_relay_from_environment("devlink_turn_pingpong");
  if (!relay) return 2;
  RelayTiming timing;
  timing.request_timeout = std::chrono::seconds(3);
  Side host("host", relay->host, timing);
  Side phone("phone", relay->phone, timing);
  if (host.fd < 0 || phone.fd < 0) {
    std::perror("devlink_turn_pingpong: udp socket");
    return 1;
  }

  // Both allocate; each then binds a channel to the other's relayed address
  // (one relay IP: the permission each holds for its own covers the other).
  host.turn.start(Clock::now());
  phone.turn.start(Clock::now());
  flush(host);
  flush(phone);
  auto ready = [&] {
    return host.turn.state() == TurnAllocation::State::ready &&
           phone.turn.state() == TurnAllocation::State::ready;
  };
  if (!drive(host, phone, ready)) return 1;
  const SocketAddress host_relayed = host.turn.relayed();
  const SocketAddress phone_relayed = phone.turn.relayed();
  auto channels = [&] {
    // Both asked every round, so both channels are under way from the first.
    bool h = has_channel(host, phone_relayed);
    bool p = has_channel(phone, host_relayed);
    return h && p;
  };
  if (!drive(host, phone, channels)) return 1;

  pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) {
    ::close(phone.fd);
    echo(host);
  }
  ::close(host.fd);
  set_receive_timeout(phone.fd, kRoundTripTimeoutMs);

  std::vector<double> t;
  t.reserve(static_cast<std::size_t>(n));
  std::array<std::uint8_t, kPayload> ping{};
  ping[0] = 'p';
  int lost = 0;
  for (int i = 0; i < n + kWarmup; ++i) {
    // A sequence number, so that an echo that came too late is not taken
    // for a later one.
    std::memcpy(ping.data() + 1, &i, sizeof i);
    const auto t0 = Clock::now();
    send_to_peer(phone, host_relayed, ping);
    bool back = false;
    // Bounded: each read ends within the receive timeout.
    for (int reads = 0; reads < 100 && !back; ++reads) {
      auto got = next_from_peer(phone);
      if (!got) break;
      back = got->payload.size() == kPayload &&
             std::equal(ping.begin(), ping.end(), got->payload.begin());
    }
    if (!back) {
      if (++lost > kMaxLost) {
        std::fprintf(stderr, "devlink_turn_pingpong: more than %d round trips lost\n", kMaxLost);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return 1;
      }
      continue;
    }
    if (i >= kWarmup) {
      t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  const std::uint8_t quit[1] = {'q'};
  send_to_peer(phone, host_relayed, quit);
  ::waitpid(child, nullptr, 0);
  phone.turn.release();
  flush(phone);
  ::close(phone.fd);

  if (t.empty()) return 1;
  std::sort(t.begin(), t.end());
  double sum = 0;
  for (double v : t) sum += v;
  std::printf(
      "# two processes, an allocation each on one TURN server, ChannelData both ways, %zu B"
      ", %zu round trips, %d lost\n",
      kPayload, t.size(), lost);
  std::printf("turn_pingpong_p50_us %.2f\n", t[t.size() / 2]);
  std::printf("turn_pingpong_mean_us %.2f\n", sum / static_cast<double>(t.size()));
  std::printf("turn_pingpong_p99_us %.2f\n", t[t.size() * 99 / 100]);
  return 0;
}
