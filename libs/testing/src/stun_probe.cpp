#include "devlink/testing/stun_probe.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace devlink::testing {

namespace {

namespace asio = boost::asio;
using TransactionId = std::array<std::uint8_t, 12>;

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::size_t kHeaderSize = 20;
constexpr auto kResendEvery = std::chrono::milliseconds(50);

TransactionId random_transaction_id() {
  std::random_device random;
  TransactionId id;
  for (auto& byte : id) byte = static_cast<std::uint8_t>(random());
  return id;
}

std::array<std::uint8_t, kHeaderSize> binding_request(const TransactionId& id) {
  std::array<std::uint8_t, kHeaderSize> m{};
  m[0] = kBindingRequest >> 8;
  m[1] = kBindingRequest & 0xFF;
  // m[2], m[3]: no attributes.
  for (int i = 0; i < 4; ++i) m[4 + i] = static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i));
  for (std::size_t i = 0; i < id.size(); ++i) m[8 + i] = id[i];
  return m;
}

// A whole Binding success response to our request: type, cookie and id
// match, and the length field covers exactly the attributes that came.
bool answers(const std::uint8_t* d, std::size_t size, const TransactionId& id) {
  if (size < kHeaderSize) return false;
  const unsigned type = (d[0] << 8) | d[1];
  const std::size_t length = (std::size_t{d[2]} << 8) | d[3];
  if (type != kBindingSuccess || length % 4 != 0 || kHeaderSize + length != size) return false;
  for (int i = 0; i < 4; ++i) {
    if (d[4 + i] != static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i))) return false;
  }
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (d[8 + i] != id[i]) return false;
  }
  return true;
}

}  // namespace

bool stun_binding_answered(const asio::ip::udp::endpoint& server, std::chrono::milliseconds wait) {
  // Declared first, destroyed last: the handlers below refer to the locals
  // after it and are dropped unrun when it goes.
  asio::io_context io;
  asio::ip::udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(server.protocol(), ec);
  if (!ec) socket.connect(server, ec);  // only the server's datagrams arrive
  if (ec) return false;

  const TransactionId id = random_transaction_id();
  const auto request = binding_request(id);
  std::array<std::uint8_t, 1500> datagram;
  asio::steady_timer resend(io);
  bool answered = false;

  std::function<void()> send_next = [&] {
    boost::system::error_code ignored;  // a refusal shows up on the receive side
    socket.send(asio::buffer(request), 0, ignored);
    resend.expires_after(kResendEvery);
    resend.async_wait([&](const boost::system::error_code& e) {
      if (!e) send_next();
    });
  };
  std::function<void()> receive_next = [&] {
    socket.async_receive(
        asio::buffer(datagram), [&](const boost::system::error_code& e, std::size_t size) {
          if (!e && answers(datagram.data(), size, id)) {
            answered = true;
            io.stop();
            return;
          }
          // Something else, or the refusal of an earlier request while nothing
          // listened yet (ICMP port unreachable): keep listening. Any other error
          // leaves nothing to receive with; the wait runs out.
          if (!e || e == asio::error::connection_refused || e == asio::error::connection_reset ||
              e == asio::error::message_size) {
            receive_next();
          }
        });
  };
  send_next();
  receive_next();
  io.run_for(wait);
  return answered;
}

}  // namespace devlink::testing
