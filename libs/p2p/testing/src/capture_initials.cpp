#include "devlink/p2p/testing/capture_initials.hpp"

#include <set>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "devlink/p2p/endpoint.hpp"

namespace devlink::p2p::testing {

namespace asio = boost::asio;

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
