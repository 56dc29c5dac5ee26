#pragma once
// Runs a test body as a coroutine on its own io_context with a watchdog, so a
// fault fails the test instead of hanging it. GoogleTest's ASSERT_* cannot be
// used inside a coroutine: use EXPECT_* and CO_REQUIRE.

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "devlink/p2p/endpoint.hpp"

namespace devlink::p2p::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

inline const std::string ALPN = "devlink-test/0";

// Ends the test coroutine with a failure when `cond` does not hold.
#define CO_REQUIRE(cond)                            \
  if (!(cond)) {                                    \
    ADD_FAILURE() << "requirement failed: " #cond; \
    co_return;                                      \
  }

// Unwraps a P2pResult/IoResult, failing the test (and ending the coroutine)
// with the error text.
#define CO_OK(result)                                              \
  if (!(result)) {                                                 \
    ADD_FAILURE() << #result ": " << ::devlink::p2p::test::text_of(result); \
    co_return;                                                     \
  }

template <class R>
std::string text_of(const R& r) {
  if constexpr (requires { r.error().text; }) {
    return r.error().text;
  } else {
    return r.error();
  }
}

// Runs `body(executor)` on a fresh io_context using `threads` threads. Fails the
// test if the body does not finish within `limit`, and if the context still has
// work a short while after the body ended (something the body dropped kept
// running).
inline void run_async(std::function<asio::awaitable<void>(asio::any_io_executor)> body,
                      std::chrono::milliseconds limit = 20s, int threads = 1) {
  asio::io_context io(threads);
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run_for(limit); });
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline && !io.stopped()) {
    io.run_one_until(deadline);
  }
  if (!done) {
    ADD_FAILURE() << "test body did not finish within " << limit.count() << " ms";
    io.stop();
  } else {
    // Dropped endpoints close their sockets; after that nothing may be left.
    io.run_for(3s);
    EXPECT_TRUE(io.stopped()) << "work left on the io_context after the test body ended";
    io.stop();
  }
  for (auto& t : extra) t.join();
  if (error) std::rethrow_exception(error);
}

// A timer-bounded await: the timer's duration is a fault bound, never a pass
// criterion.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

inline EndpointOptions server_options() {
  EndpointOptions o;
  o.bind_address = SocketAddress(asio::ip::address_v4::loopback(), 0);
  o.accept_alpns = {ALPN};
  return o;
}

// Two endpoints on loopback and one connection between them.
struct Pair {
  Endpoint server, client;
  Connection conn;      // dialled by client
  Connection accepted;  // the server's side
};

inline asio::awaitable<P2pResult<Pair>> connect_pair(asio::any_io_executor ex) {
  auto server = co_await Endpoint::bind(ex, server_options());
  if (!server) co_return fail(server.error());
  auto client = co_await Endpoint::bind(ex);
  if (!client) co_return fail(client.error());
  auto conn = co_await client->dial(server->address_record(), ALPN);
  if (!conn) co_return fail(conn.error());
  auto accepted = co_await server->accept();
  if (!accepted) co_return fail(accepted.error());
  co_return Pair{std::move(*server), std::move(*client), std::move(*conn), std::move(*accepted)};
}

// Bytes that differ from their neighbours and shifted copies of themselves.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 12));
  return v;
}

}  // namespace devlink::p2p::test
