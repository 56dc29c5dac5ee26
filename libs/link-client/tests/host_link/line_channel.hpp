#pragma once
// An unbounded first-in first-out queue of lines with one sending end (the
// reader thread of the host's error output) and one receiving end (the check
// body). Each end tells the other when it is gone.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace devlink::check {

namespace detail {
struct LineQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> lines;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

class LineSender {
 public:
  explicit LineSender(std::shared_ptr<detail::LineQueue> q) : queue_(std::move(q)) {}
  LineSender(LineSender&&) noexcept = default;
  LineSender& operator=(LineSender&&) noexcept = default;
  ~LineSender() {
    if (!queue_) return;
    std::lock_guard lock(queue_->mutex);
    queue_->sender_gone = true;
    queue_->ready.notify_all();
  }

  // False when the receiving end is gone (the line is dropped).
  bool send(std::string line) {
    std::lock_guard lock(queue_->mutex);
    if (queue_->receiver_gone) return false;
    queue_->lines.push_back(std::move(line));
    queue_->ready.notify_all();
    return true;
  }

 private:
  std::shared_ptr<detail::LineQueue> queue_;
};

class LineReceiver {
 public:
  enum class Status { Line, Timeout, Disconnected };
  struct Received {
    Status status;
    std::string line;
  };

  explicit LineReceiver(std::shared_ptr<detail::LineQueue> q) : queue_(std::move(q)) {}
  LineReceiver(LineReceiver&&) noexcept = default;
  LineReceiver& operator=(LineReceiver&&) noexcept = default;
  ~LineReceiver() {
    if (!queue_) return;
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_gone = true;
    queue_->lines.clear();
  }

  // The next line, waiting at most `limit`; a queued line is taken even with
  // no time left. Disconnected once the sender is gone and the queue is empty.
  Received receive_for(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(queue_->mutex);
    queue_->ready.wait_for(lock, limit,
                           [&] { return !queue_->lines.empty() || queue_->sender_gone; });
    if (!queue_->lines.empty()) {
      Received r{Status::Line, std::move(queue_->lines.front())};
      queue_->lines.pop_front();
      return r;
    }
    return {queue_->sender_gone ? Status::Disconnected : Status::Timeout, {}};
  }

 private:
  std::shared_ptr<detail::LineQueue> queue_;
};

inline std::pair<LineSender, LineReceiver> make_line_channel() {
  auto queue = std::make_shared<detail::LineQueue>();
  return {LineSender(queue), LineReceiver(queue)};
}

}  // namespace devlink::check
