#pragma once
// The response writer over one bidirectional stream of a link connection.

#include <chrono>
#include <memory>
#include <string>

#include "devlink/p2p/connection.hpp"
#include "link/connection_budget.hpp"
#include "link/response_writer.hpp"

namespace kiv_host {

class StreamResponseWriter final : public ResponseWriter {
 public:
  // The stream and the peer's label belong to the server's stream coroutine,
  // which awaits the handler and outlives the writer. `ack_timeout` bounds
  // delivered().
  StreamResponseWriter(const devlink::p2p::Connection& conn, devlink::p2p::BiStream& stream,
                       std::shared_ptr<ConnectionBudget> budget, const std::string& peer,
                       std::chrono::milliseconds ack_timeout)
      : conn_(conn),
        stream_(stream),
        budget_(std::move(budget)),
        peer_(peer),
        ack_timeout_(ack_timeout) {}

  const std::string& peer() const override { return peer_; }
  devlink::Awaitable<bool> respond(const devlink::proto::Response& response) override;
  devlink::Awaitable<devlink::IoResult> write(const devlink::proto::Response& response) override;
  devlink::Awaitable<void> finish() override;
  devlink::Awaitable<std::optional<std::string>> delivered() override;
  devlink::Awaitable<FollowerEnd> follower_gone() override;
  FollowSlot take_follow_slot() override { return FollowSlot(budget_); }
  std::size_t follow_limit() const override { return budget_->max_follows; }

 private:
  const devlink::p2p::Connection& conn_;
  devlink::p2p::BiStream& stream_;
  std::shared_ptr<ConnectionBudget> budget_;
  const std::string& peer_;
  std::chrono::milliseconds ack_timeout_;
};

}  // namespace kiv_host
