#pragma once
// What an endpoint reported through one of its event callbacks (relay,
// lookup), kept for the test body: the callback runs on the endpoint's
// strand, the body reads a copy.

#include <functional>
#include <mutex>
#include <vector>

namespace devlink::testing {

template <class Event>
class EventLog {
 public:
  // The callback to give the endpoint; the log must outlive the endpoint.
  std::function<void(const Event&)> sink() {
    return [this](const Event& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    };
  }

  std::vector<Event> copy() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace devlink::testing
