// The test seam (devlink/p2p/testing.hpp): receive filters, and genuine
// Initials for flood tests and benchmarks.

#include "devlink/p2p/testing.hpp"

#include <random>
#include <set>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core.hpp"

namespace devlink::p2p::testing {

namespace asio = boost::asio;

void set_receive_filter(Endpoint& endpoint, ReceiveFilter filter) {
  auto core = endpoint.core_;
  if (!core) return;
  detail::run_or_post(core->executor, [core, filter = std::move(filter)]() mutable {
    core->set_receive_filter(std::move(filter));
  });
}

void set_receive_delay(Endpoint& endpoint, std::chrono::milliseconds delay) {
  auto core = endpoint.core_;
  if (!core) return;
  detail::run_or_post(core->executor, [core, delay] { core->set_receive_delay(delay); });
}

void drop_incoming(Endpoint& endpoint, bool drop) {
  set_receive_filter(endpoint, drop ? ReceiveFilter([](auto) { return false; }) : ReceiveFilter());
}

ReceiveFilter drop_every(std::size_t n) {
  return
      [n, seen = std::size_t{0}](std::span<const std::uint8_t>) mutable { return ++seen % n != 0; };
}

ReceiveFilter drop_randomly(unsigned percent, std::uint64_t seed) {
  return [percent, rng = std::mt19937_64(seed)](std::span<const std::uint8_t>) mutable {
    return rng() % 100 >= percent;
  };
}

namespace {

using Datagram = std::vector<std::uint8_t>;

// The next long-header datagram on `trap` for a destination connection id
// not seen before (a dial that gave up still sends its close to the same id).
asio::awaitable<Datagram> next_initial(asio::ip::udp::socket& trap, std::set<std::string>& seen) {
  Datagram buf(2048);
  for (int tries = 0; tries < 8; ++tries) {
    SocketAddress from;
    auto receiving =
        trap.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(receiving);
    if (ec) break;
    // Long header: flags, version (4), DCID length, DCID.
    if (n < 7 || (buf[0] & 0x80) == 0 || n < 6u + buf[5]) continue;
    std::string dcid(reinterpret_cast<const char*>(&buf[6]), buf[5]);
    if (seen.insert(dcid).second) {
      buf.resize(n);
      co_return buf;
    }
  }
  co_return Datagram{};
}

}  // namespace

Awaitable<std::vector<Datagram>> capture_initials(asio::any_io_executor executor, std::size_t count,
                                                  std::string alpn) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<Datagram> out;
  asio::ip::udp::socket trap(executor, {asio::ip::address_v4::loopback(), 0});
  auto client = co_await Endpoint::bind(executor);
  if (!client) co_return out;
  AddressRecord target{client->id(), {}, {trap.local_endpoint()}};
  std::set<std::string> seen;
  for (std::size_t i = 0; i < count; ++i) {
    // The dial gives up once its Initial arrived.
    auto dialling = client->dial(target, alpn);
    auto catching = next_initial(trap, seen);
    auto r = co_await (std::move(dialling) || std::move(catching));
    if (r.index() != 1 || std::get<1>(r).empty()) break;
    out.push_back(std::move(std::get<1>(r)));
  }
  co_return out;
}

}  // namespace devlink::p2p::testing
