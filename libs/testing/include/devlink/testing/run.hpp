#pragma once
// The one way a test runs a coroutine: on a fresh io_context of its own,
// bounded in time. GoogleTest's ASSERT_* cannot be used inside a coroutine;
// test bodies use EXPECT_* and the CO_* helpers of co_assert.hpp.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "devlink/byte_stream.hpp"

namespace devlink::testing {

struct RunOptions {
  // A fault bound, never a pass criterion: a body still running by then fails
  // the test.
  std::chrono::milliseconds limit = std::chrono::seconds(20);
  // Threads running the context (the calling thread is one of them).
  int threads = 1;
  // How long the context may keep running once the body has ended, so that
  // endpoints the body dropped send their closes; it returns sooner when the
  // context runs dry.
  std::chrono::milliseconds settle = std::chrono::seconds(3);
  // Fail the test when work is still queued after `settle`: something the
  // body dropped kept running.
  bool expect_idle = true;
};

namespace detail {

template <class T>
T run_on_fresh_context(const std::function<Awaitable<T>(boost::asio::any_io_executor)>& make,
                       const RunOptions& options) {
  namespace asio = boost::asio;
  using Slot = std::conditional_t<std::is_void_v<T>, bool, T>;
  // Declared before the context: its destructor may destroy the body's frame
  // and the completion handler that refers to these.
  std::atomic<bool> done = false;
  std::exception_ptr error;
  std::optional<Slot> value;
  auto io = std::make_unique<asio::io_context>(options.threads);
  // Held while the body runs: completions posted from other pools (a worker
  // pool of the code under test) must find the context still running.
  auto busy = asio::make_work_guard(*io);
  auto finish = [&](std::exception_ptr e, auto... result) {
    error = e;
    if constexpr (sizeof...(result) == 1) {
      value.emplace(std::move(result)...);
    } else {
      value.emplace(true);
    }
    busy.reset();
    done = true;
  };
  asio::co_spawn(*io, make(io->get_executor()), finish);

  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  std::vector<std::thread> extra;
  for (int i = 1; i < options.threads; ++i) extra.emplace_back([&] { io->run_until(deadline); });
  // Short turns: with several threads another one may run the completion.
  while (!done && std::chrono::steady_clock::now() < deadline && !io->stopped()) {
    io->run_one_until(
        std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  }
  const bool finished = done;
  bool work_left = !finished;
  if (finished && options.settle.count() > 0) {
    io->run_for(options.settle);
    work_left = !io->stopped();
    if (options.expect_idle) {
      EXPECT_FALSE(work_left) << "work left on the io_context after the test body ended";
    }
  }
  io->stop();
  for (auto& t : extra) t.join();
#ifdef _WIN32
  // Asio's Windows scheduler waits in its destructor until no work is
  // outstanding. Work left behind (a body cut off at its limit) may be a
  // coroutine suspended on an operation whose handler lives in the body's
  // objects, out of the context's reach: destroying the context would hang
  // the test program for good. The stopped context is left behind instead,
  // and the test fails.
  if (work_left) static_cast<void>(io.release());
#endif
  if (!finished) {
    throw std::runtime_error("the test body did not finish within " +
                             std::to_string(options.limit.count()) + " ms");
  }
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace detail

// Runs `body(executor)` to its end and returns its value. A body that throws
// or does not end within the limit fails the test: the exception (or one
// naming the limit) leaves this call, so no made-up value is ever returned.
// `body` is called once and must outlive the run (a lambda passed here does).
template <class Body>
requires std::invocable<Body&, boost::asio::any_io_executor>
auto run(Body&& body, const RunOptions& options = {}) {
  using T = typename std::invoke_result_t<Body&, boost::asio::any_io_executor>::value_type;
  return detail::run_on_fresh_context<T>([&](boost::asio::any_io_executor ex) { return body(ex); },
                                         options);
}

// The same for a task that needs no executor handed in.
template <class T>
T run(Awaitable<T> task, const RunOptions& options = {}) {
  return detail::run_on_fresh_context<T>(
      [&](boost::asio::any_io_executor) { return std::move(task); }, options);
}

}  // namespace devlink::testing
