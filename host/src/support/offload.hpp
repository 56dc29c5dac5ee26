#pragma once
// Runs blocking work (SQLite, the controlled program's short commands) on a
// worker pool and resumes the awaiting coroutine on its own executor, so the
// thread that drives the link never waits on a disk or a child process.

#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "devlink/byte_stream.hpp"

namespace kiv_host {

namespace detail {

template <class F>
struct OffloadInit {
  boost::asio::thread_pool* pool;
  F work;

  template <class Handler>
  void operator()(Handler handler) {
    boost::asio::post(*pool, [work = std::move(work), handler = std::move(handler)]() mutable {
      auto result = work();
      auto home = boost::asio::get_associated_executor(handler);
      boost::asio::post(home, [result = std::move(result), handler = std::move(handler)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  }
};

}  // namespace detail

// `work` runs on a pool thread and must not throw; its result is moved back.
// Not a coroutine itself: the work object lives in the operation, never as a
// temporary across a suspension. Callers pass a named object:
//   auto job = [...] { ... };
//   auto result = co_await offload(pool, std::move(job));
// The pool must outlive the await.
template <class F>
devlink::Awaitable<std::invoke_result_t<F&>> offload(boost::asio::thread_pool& pool, F work) {
  using R = std::invoke_result_t<F&>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(R)>(
      detail::OffloadInit<F>{&pool, std::move(work)}, boost::asio::use_awaitable);
}

}  // namespace kiv_host
