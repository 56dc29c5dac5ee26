// An endpoint's wake list (op.hpp): waiters whose result is set, delivered
// once the state machine has returned.

#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "op.hpp"

namespace devlink::p2p::detail {

namespace {

// Posted when a result is set outside any scope. Dropped unrun (its context
// destroyed), it drops what waits too, so no coroutine frame leaks.
class Drain {
 public:
  explicit Drain(std::shared_ptr<WakeList> list) : list_(std::move(list)) {}
  Drain(Drain&& other) noexcept = default;
  Drain& operator=(Drain&&) = delete;
  ~Drain() {
    if (list_) list_->discard();
  }
  void operator()() {
    auto list = std::move(list_);
    list->run();
  }

 private:
  std::shared_ptr<WakeList> list_;
};

template <class Ex>
bool check(const Executor& executor, std::optional<bool>& here) {
  if (const auto* e = executor.target<Ex>()) here = e->running_in_this_thread();
  return here.has_value();
}

}  // namespace

WakeEntry* WakeList::pop() {
  WakeEntry* e = head_;
  if (e == nullptr) return nullptr;
  head_ = e->next_wake;
  if (head_ == nullptr) tail_ = nullptr;
  e->next_wake = nullptr;
  return e;
}

void WakeList::queue(WakeEntry& entry) {
  if (tail_ != nullptr) {
    tail_->next_wake = &entry;
  } else {
    head_ = &entry;
  }
  tail_ = &entry;
  if (depth_ > 0 || posted_) return;
  posted_ = true;
  asio::post(entry.wake_executor(), Drain(shared_from_this()));
}

void WakeList::run() {
  posted_ = false;
  if (depth_ > 0) return;  // a scope open further up runs it
  ++depth_;
  while (WakeEntry* e = pop()) e->resume();
  --depth_;
}

void WakeList::discard() {
  posted_ = false;
  while (WakeEntry* e = pop()) e->discard();
}

WakeScope::WakeScope(std::shared_ptr<WakeList> list) : list_(std::move(list)) {
  ++list_->depth_;
}

WakeScope::~WakeScope() {
  if (--list_->depth_ == 0 && list_->head_ != nullptr) list_->run();
}

std::optional<bool> known_here(const Executor& executor) {
  using IoEx = asio::io_context::executor_type;
  using PoolEx = asio::thread_pool::executor_type;
  std::optional<bool> here;
  (void)(check<IoEx>(executor, here) || check<PoolEx>(executor, here) ||
         check<asio::strand<IoEx>>(executor, here) || check<asio::strand<PoolEx>>(executor, here) ||
         check<asio::strand<Executor>>(executor, here));
  return here;
}

}  // namespace devlink::p2p::detail
