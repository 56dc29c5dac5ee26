#pragma once
// The receive hook behind an InboundPath: a filter, then a delay line, in
// front of one endpoint. Its state is touched on the endpoint's executor
// only, once the endpoint is bound; before that, by the test that made it.

#include <chrono>
#include <memory>
#include <optional>

#include "delay_line.hpp"
#include "devlink/p2p/testing/inbound_path.hpp"
#include "receive_hook.hpp"

namespace devlink::p2p::testing {

class InboundGate final : public p2p::detail::ReceiveHook,
                          public std::enable_shared_from_this<InboundGate> {
 public:
  void attach(const p2p::detail::Executor& executor,
              std::shared_ptr<p2p::detail::WakeList> wakes) override;
  void on_arrival(const p2p::detail::Datagram& datagram, const std::uint8_t* data,
                  std::weak_ptr<p2p::detail::DatagramReceiver> receiver) override;

  // Each applies on the endpoint's executor (see InboundPath).
  void set_filter(ReceiveFilter filter);
  void set_delay(std::chrono::nanoseconds delay);

 private:
  // Runs `change` now when the endpoint is not bound yet or the caller is on
  // its executor, otherwise posts it there.
  template <class F>
  void apply(F change);

  std::optional<p2p::detail::Executor> executor_;
  std::shared_ptr<p2p::detail::WakeList> wakes_;
  ReceiveFilter filter_;
  std::chrono::nanoseconds delay_{0};
  std::shared_ptr<DelayLine> line_;
};

}  // namespace devlink::p2p::testing
