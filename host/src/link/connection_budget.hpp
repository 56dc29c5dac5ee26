#pragma once
// What one connection holds of the host, counted across its streams: request
// bytes read but not yet decoded, and open follows. A peer cannot make the
// host hold more by opening more streams. Shared by the connection's stream
// coroutines; used on the I/O thread only, so no locks.

#include <cstddef>
#include <memory>

namespace kiv_host {

struct ConnectionBudget {
  std::size_t max_request_bytes;
  std::size_t max_follows;
  std::size_t request_bytes = 0;
  std::size_t follows = 0;
};

// One stream's request bytes, given back when the stream's request is decoded
// or the stream ends. `grow` is the grant for proto::read_payload.
class RequestBytes {
 public:
  explicit RequestBytes(std::shared_ptr<ConnectionBudget> budget) : budget_(std::move(budget)) {}
  ~RequestBytes() { release(); }
  RequestBytes(const RequestBytes&) = delete;
  RequestBytes& operator=(const RequestBytes&) = delete;

  bool grow(std::size_t n) {
    if (n > budget_->max_request_bytes - budget_->request_bytes) {
      refused_ = true;
      return false;
    }
    budget_->request_bytes += n;
    held_ += n;
    return true;
  }
  void release() {
    budget_->request_bytes -= held_;
    held_ = 0;
  }
  // True once a growth was refused: the request did not fit the budget.
  bool refused() const { return refused_; }

 private:
  std::shared_ptr<ConnectionBudget> budget_;
  std::size_t held_ = 0;
  bool refused_ = false;
};

// One open follow of the connection, for as long as it lives; empty when the
// connection already had its maximum.
class FollowSlot {
 public:
  explicit FollowSlot(std::shared_ptr<ConnectionBudget> budget) {
    if (budget->follows < budget->max_follows) {
      ++budget->follows;
      budget_ = std::move(budget);
    }
  }
  ~FollowSlot() {
    if (budget_) --budget_->follows;
  }
  FollowSlot(const FollowSlot&) = delete;
  FollowSlot& operator=(const FollowSlot&) = delete;
  explicit operator bool() const { return budget_ != nullptr; }

 private:
  std::shared_ptr<ConnectionBudget> budget_;
};

}  // namespace kiv_host
