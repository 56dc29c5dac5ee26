#include "devlink/testing/echo.hpp"

#include <cstdint>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace devlink::testing {

Awaitable<void> echo_streams(p2p::Connection conn) {
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    std::vector<std::uint8_t> buf(1), all;
    while (co_await bi->recv.read_exact(buf)) all.push_back(buf[0]);
    (void)co_await bi->send.write(all, true);
  }
}

Awaitable<void> echo_connections(p2p::Endpoint& server) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto conn = co_await server.accept();
    if (!conn) co_return;
    boost::asio::co_spawn(ex, echo_streams(std::move(*conn)), boost::asio::detached);
  }
}

Awaitable<Result<std::string, std::string>> round_trip(const p2p::Connection& conn,
                                                       std::string_view text) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return fail("open_bi: " + bi.error().text);
  std::vector<std::uint8_t> msg(text.begin(), text.end());
  if (auto w = co_await bi->send.write(msg); !w) co_return fail("write: " + w.error().text);
  if (auto f = co_await bi->send.finish(); !f) co_return fail("finish: " + f.error().text);
  std::vector<std::uint8_t> back(msg.size());
  if (auto r = co_await bi->recv.read_exact(back); !r) co_return fail("read: " + r.error().text);
  co_return std::string(back.begin(), back.end());
}

}  // namespace devlink::testing
