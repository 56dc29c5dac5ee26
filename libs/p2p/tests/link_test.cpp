// Dial, accept, authentication, close: two endpoints in one process.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "async_test.hpp"

namespace devlink::p2p::test {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Accepts one connection and echoes every stream back until the peer finishes it.
asio::awaitable<void> echo_server(Endpoint& server) {
  auto conn = co_await server.accept();
  if (!conn) co_return;
  for (;;) {
    auto bi = co_await conn->accept_bi();
    if (!bi) co_return;
    std::vector<std::uint8_t> buf(1);
    std::vector<std::uint8_t> all;
    for (;;) {
      auto r = co_await bi->recv.read_exact(buf);
      if (!r) break;
      all.push_back(buf[0]);
    }
    (void)co_await bi->send.write_all(all);
    (void)co_await bi->send.finish();
  }
}

TEST(Link, EchoOverOneStream) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server = co_await Endpoint::bind(ex, server_options());
    CO_OK(server);
    auto client = co_await Endpoint::bind(ex);
    CO_OK(client);
    asio::co_spawn(ex, echo_server(*server), asio::detached);
    auto conn = co_await client->dial(server->address_record(), ALPN);
    CO_OK(conn);
    EXPECT_EQ(conn->peer_id(), server->id());
    EXPECT_EQ(conn->alpn(), ALPN);
    auto bi = co_await conn->open_bi();
    CO_OK(bi);
    auto msg = bytes_of("hello");
    auto w = co_await bi->send.write_all(msg);
    CO_OK(w);
    auto f = co_await bi->send.finish();
    CO_OK(f);
    std::vector<std::uint8_t> back(5);
    auto r = co_await bi->recv.read_exact(back);
    CO_OK(r);
    EXPECT_EQ(back, msg);
    std::uint8_t extra[1];
    auto end = co_await bi->recv.read_exact(extra);
    CO_REQUIRE(!end);
    EXPECT_EQ(end.error().kind, IoErrorKind::UnexpectedEof);
    EXPECT_EQ(end.error().transferred, 0u);
    conn->close(0, "bye");
    co_await client->close();
    co_await server->close();
  });
}

}  // namespace
}  // namespace devlink::p2p::test
