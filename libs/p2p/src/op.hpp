#pragma once
// Waiting for the endpoint's state machine, on the thread that owns it.
//
// An endpoint and everything of it run on the executor given to bind(), and
// its callers are there too. So an operation first asks the state machine
// directly and returns at once when the result is ready; only one that must
// wait parks its caller in a Waiter: the awaiting coroutine's own completion
// handler, stored as it is (no type erasure, no allocation of its own). The
// waiter lives in the state it waits on (a stream's reader, writer and
// acknowledgement slots) or, for the rarer queued waits, in a shared Waiter.
//
// A result set while the state machine runs (inside an ngtcp2 call, say) is
// never delivered there: complete() puts the waiter on the endpoint's wake
// list, which is run when the outermost WakeScope ends (the handler that fed
// the state machine returns), or by a post when no scope is open. So user
// code never runs inside the state machine, and callers woken by one turn
// still start their next operations before that turn's send pass. The list
// is the endpoint's, not the thread's: a strand may move between threads.

#include <cassert>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "devlink/byte_stream.hpp"
#include "devlink/p2p/service.hpp"

namespace devlink::p2p::detail {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;

// A stream operation's failure: the layer's code and text as an IoError.
inline IoResult io_fail(P2pError error, std::size_t transferred = 0) {
  return fail(IoError{IoErrorKind::Other, std::move(error.text), transferred, error.code});
}
inline IoResult io_fail(errc code, std::size_t transferred = 0) {
  return io_fail(p2p_error(code), transferred);
}

template <class R>
R cancelled_result();
template <>
inline IoResult cancelled_result<IoResult>() {
  return io_fail(errc::operation_cancelled);
}
template <class R>
requires std::is_same_v<typename R::error_type, P2pError> R cancelled_result() {
  return fail(p2p_error(errc::operation_cancelled));
}

// Whether the calling thread runs `executor` now, for the executors of an
// io_context, a thread pool and strands of those; unset for other kinds.
std::optional<bool> known_here(const Executor& executor);

// The threading contract: an endpoint and its handles are used from the
// executor given to bind(). Checked in debug builds, where it can be told.
inline void assert_owner([[maybe_unused]] const Executor& executor) {
  assert(known_here(executor).value_or(true) &&
         "devlink::p2p: used off the executor given to Endpoint::bind");
}

// Runs `f` now when the caller is on `executor`, otherwise posts it there
// (a handle dropped by another thread, or while the context is destroyed).
template <class F>
void run_or_post(const Executor& executor, F f) {
  if (known_here(executor).value_or(false)) {
    f();
  } else {
    asio::post(executor, std::move(f));
  }
}

// One waiter on this thread's wake list.
class WakeEntry {
 public:
  // Delivers the stored result.
  virtual void resume() = 0;
  // Drops the waiter undelivered: its context is gone.
  virtual void discard() = 0;
  // Where a post delivers it when no scope is open.
  virtual Executor wake_executor() const = 0;
  WakeEntry* next_wake = nullptr;

 protected:
  ~WakeEntry() = default;
};

// The waiters of one endpoint whose result is set, in order. Shared by the
// endpoint, its connections and a pending post that runs it.
class WakeList : public std::enable_shared_from_this<WakeList> {
 public:
  // Queues `entry`; posts a run of the list when no scope is open.
  void queue(WakeEntry& entry);
  // Delivers every queued waiter, those queued meanwhile included. Counted
  // as a scope, so an operation a resumed caller starts queues its wakes
  // here instead of running them inside that caller.
  void run();
  // Drops every queued waiter undelivered (its context is gone).
  void discard();

 private:
  friend class WakeScope;
  WakeEntry* pop();
  WakeEntry* head_ = nullptr;
  WakeEntry* tail_ = nullptr;
  int depth_ = 0;        // open scopes, plus one while the list runs
  bool posted_ = false;  // a run is on its way
};

// Held while the state machine runs on behalf of a handler (datagrams in, a
// timer, a send pass): the wake list runs when the outermost scope ends. It
// holds the list, which a resumed caller may otherwise let go.
class WakeScope {
 public:
  explicit WakeScope(std::shared_ptr<WakeList> list);
  ~WakeScope();
  WakeScope(const WakeScope&) = delete;
  WakeScope& operator=(const WakeScope&) = delete;

 private:
  std::shared_ptr<WakeList> list_;
};

template <class R>
class Waiter final : public WakeEntry {
 public:
  using Handler = typename asio::async_result<asio::use_awaitable_t<>, void(R)>::handler_type;
  using Callback = std::function<void(R)>;

  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Someone waits and no result was set yet.
  bool pending() const { return armed_ && !result_; }
  // Someone waits or a result waits to be delivered: the slot is taken.
  bool busy() const { return armed_; }
  bool done() const { return !pending(); }

  // Suspends the calling coroutine until complete() or a cancellation.
  // `owner` is what holds this waiter's memory; it is kept alive from the
  // result until its delivery. `start` runs once the waiter is armed (it may
  // complete it at once; the delivery still comes later).
  // `list` is the endpoint's wake list.
  template <class Start>
  asio::awaitable<R> wait(WakeList& list, std::weak_ptr<void> owner, Start start) {
    auto init = [this, &list, owner = std::move(owner),
                 start = std::move(start)](Handler handler) mutable {
      arm(std::move(handler), list, std::move(owner));
      start();
    };
    return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(std::move(init),
                                                                        asio::use_awaitable);
  }
  asio::awaitable<R> wait(WakeList& list, std::weak_ptr<void> owner) {
    return wait(list, std::move(owner), [] {});
  }

  // For waits inside the layer: `callback` gets the result through the wake
  // list, as a coroutine would.
  void on_done(Callback callback, Executor executor, WakeList& list, std::weak_ptr<void> owner) {
    callback_ = std::move(callback);
    executor_ = std::move(executor);
    list_ = &list;
    owner_ = std::move(owner);
    armed_ = true;
  }

  // Sets the result of a pending wait; ignored otherwise.
  void complete(R result) {
    if (!pending()) return;
    result_.emplace(std::move(result));
    on_cancel = nullptr;
    keep_ = owner_.lock();
    list_->queue(*this);
  }

  // Runs the cancel action, then completes as cancelled.
  void cancel() {
    if (!pending()) return;
    if (on_cancel) {
      auto action = std::move(on_cancel);
      on_cancel = nullptr;
      action();
    }
    complete(cancelled_result<R>());
  }

  // What a cancellation undoes first (e.g. abandons a dial). Keep it small:
  // a captured pointer or two need no allocation.
  std::function<void()> on_cancel;

  void resume() override {
    auto keep = std::move(keep_);
    R result = std::move(*result_);
    result_.reset();
    armed_ = false;
    owner_.reset();
    if (handler_) {
      Handler handler = std::move(*handler_);
      handler_.reset();
      std::move(handler)(std::move(result));
    } else if (callback_) {
      auto callback = std::move(callback_);
      callback_ = nullptr;
      callback(std::move(result));
    }
  }

  void discard() override {
    auto keep = std::move(keep_);
    result_.reset();
    armed_ = false;
    handler_.reset();
    callback_ = nullptr;
  }

  Executor wake_executor() const override {
    return handler_ ? Executor(asio::get_associated_executor(*handler_)) : executor_;
  }

 private:
  // Runs in the caller's coroutine's cancellation slot while it waits. The
  // slot is cleared when the coroutine resumes, so it never outlives the wait.
  struct CancelHook {
    // A constructor of its own: clang 14 builds no aggregate from parentheses.
    explicit CancelHook(Waiter* w) : waiter(w) {}
    Waiter* waiter;
    void operator()(asio::cancellation_type type) {
      if (type != asio::cancellation_type::none) waiter->cancel();
    }
  };

  void arm(Handler handler, WakeList& list, std::weak_ptr<void> owner) {
    handler_.emplace(std::move(handler));
    list_ = &list;
    owner_ = std::move(owner);
    armed_ = true;
    auto slot = asio::get_associated_cancellation_slot(*handler_);
    if (slot.is_connected()) slot.template emplace<CancelHook>(this);
  }

  std::optional<Handler> handler_;
  Callback callback_;
  Executor executor_;
  WakeList* list_ = nullptr;  // the endpoint's; outlives every waiter armed on it
  std::weak_ptr<void> owner_;
  std::shared_ptr<void> keep_;  // set from the result until its delivery
  std::optional<R> result_;
  bool armed_ = false;
};

// A queued wait (accepts, dials, closes): shared by the queue and the wake list.
template <class R>
using OpPtr = std::shared_ptr<Waiter<R>>;

// Suspends the caller on a fresh queued waiter, handed to `start` once armed.
template <class R, class Start>
asio::awaitable<R> wait_queued(WakeList& list, Start start) {
  auto op = std::make_shared<Waiter<R>>();
  auto* waiter = op.get();
  return waiter->wait(list, op, [op, start = std::move(start)]() mutable { start(std::move(op)); });
}

}  // namespace devlink::p2p::detail
