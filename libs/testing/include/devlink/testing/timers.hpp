#pragma once
// Waiting inside a test coroutine: a plain pause, a bounded wait for a
// condition, and an await bounded by a timer. Their durations are fault bounds or pacing, never
// pass criteria.

#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "devlink/byte_stream.hpp"

namespace devlink::testing {

// Waits `duration` on the calling coroutine's executor; a cancelled wait ends early.
inline Awaitable<void> pause(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Checks `done` every 10 ms until it holds or `limit` has passed; yields its
// last answer. For what another task records, never a guess.
inline Awaitable<bool> wait_until(std::function<bool()> done,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    co_await pause(std::chrono::milliseconds(10));
  }
  co_return done();
}

// The result of `op`, or nothing when `limit` passes first (`op` is then cancelled).
template <class T>
Awaitable<std::optional<T>> within(Awaitable<T> op, std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

}  // namespace devlink::testing
