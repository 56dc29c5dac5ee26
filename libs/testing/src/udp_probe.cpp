#include "udp_probe.hpp"

#include <array>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace devlink::testing::detail {

namespace asio = boost::asio;

bool udp_answered(const asio::ip::udp::endpoint& server, std::span<const std::uint8_t> request,
                  const std::function<bool(std::span<const std::uint8_t>)>& answers,
                  std::chrono::milliseconds resend_every, std::chrono::milliseconds wait) {
  // Declared first, destroyed last: the handlers below refer to the locals
  // after it and are dropped unrun when it goes.
  asio::io_context io;
  asio::ip::udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(server.protocol(), ec);
  if (!ec) socket.connect(server, ec);  // only the server's datagrams arrive
  if (ec) return false;

  std::array<std::uint8_t, 1500> datagram;
  asio::steady_timer resend(io);
  bool answered = false;

  std::function<void()> send_next = [&] {
    boost::system::error_code ignored;  // a refusal shows up on the receive side
    socket.send(asio::buffer(request.data(), request.size()), 0, ignored);
    resend.expires_after(resend_every);
    resend.async_wait([&](const boost::system::error_code& e) {
      if (!e) send_next();
    });
  };
  std::function<void()> receive_next = [&] {
    socket.async_receive(
        asio::buffer(datagram), [&](const boost::system::error_code& e, std::size_t size) {
          if (!e && answers(std::span<const std::uint8_t>(datagram.data(), size))) {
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

}  // namespace devlink::testing::detail
