// The far end of a link in a separate process, for the tests.
//
//   devlink_p2p_test_peer echo   serves every stream: echoes it once the
//                                dialler finishes; when the connection ends,
//                                prints "closed: <close text>" and exits 0
//   devlink_p2p_test_peer stall  answers the first stream with 3 bytes and
//                                then never writes again
//
// Binds 127.0.0.1 on an ephemeral port and prints its address record JSON
// as the first line on standard output.

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "devlink/p2p/endpoint.hpp"
#include "devlink/testing/linked_pair.hpp"

namespace asio = boost::asio;
using namespace devlink::p2p;

namespace {

asio::awaitable<void> echo_stream(BiStream bi) {
  std::vector<std::uint8_t> all, one(1);
  while (co_await bi.recv.read_exact(one)) all.push_back(one[0]);
  (void)co_await bi.send.write(all, true);
}

asio::awaitable<void> serve(Endpoint& ep, bool stall, asio::io_context& io) {
  auto conn = co_await ep.accept();
  if (!conn) co_return;
  auto ex = co_await asio::this_coro::executor;
  if (stall) {
    auto bi = co_await conn->accept_bi();
    if (!bi) co_return;
    std::uint8_t part[3] = {1, 2, 3};
    (void)co_await bi->send.write(part);
    (void)co_await conn->closed();  // holds the stream open until killed
    co_return;
  }
  asio::co_spawn(
      ex,
      [](Connection c) -> asio::awaitable<void> {
        for (;;) {
          auto bi = co_await c.accept_bi();
          if (!bi) co_return;
          asio::co_spawn(co_await asio::this_coro::executor, echo_stream(std::move(*bi)),
                         asio::detached);
        }
      }(*conn),
      asio::detached);
  auto info = co_await conn->closed();
  if (info) std::cout << "closed: " << info->text() << std::endl;
  co_await ep.close();
  io.stop();
}

}  // namespace

int main(int argc, char** argv) {
  bool stall = argc > 1 && std::strcmp(argv[1], "stall") == 0;
  asio::io_context io;
  std::optional<Endpoint> endpoint;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto opts = devlink::testing::acceptor_options();
        auto ep = co_await Endpoint::bind(io.get_executor(), opts);
        if (!ep) {
          std::cerr << kServiceName << ": " << ep.error().text << std::endl;
          io.stop();
          co_return;
        }
        endpoint.emplace(std::move(*ep));
        std::cout << endpoint->address_record().to_json() << std::endl;
        co_await serve(*endpoint, stall, io);
      },
      asio::detached);
  io.run();
  return 0;
}
