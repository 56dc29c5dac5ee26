#pragma once
// A scripted host (test support) that answers the scenario's requests the way
// a host that passes the check does. A test changes one answer to see how the
// scenario reports it.

#include <string>
#include <vector>

#include "devlink/proto/records.hpp"
#include "devlink/proto/response.hpp"
#include "scripted_host.hpp"

namespace devlink::check::testing {

struct ScenarioAnswers {
  std::string token;        // the issued token; a request with any other gets `refusal`
  std::string scratch_dir;  // where the scenario writes the trigger file "emit-event"
  proto::Response refusal = proto::Error{"unauthorized"};
  proto::Response pair = proto::Paired{"mobile-gw", "0.1.0"};
  proto::Response listing = proto::Endpoints{R"({"subnets":[{"id":"star-1","name":"Star 1"}]})"};
  proto::Response send = proto::SendResult{"queued", true};
  proto::Response history = proto::History{{proto::HistoryEntry{
      "u-1", 1783328400000, proto::Direction::Out, "mobile-gw", "transcript text",
      R"({"origin":"voice","captured":"2026-07-06T09:00:00Z","msg-id":"u-1"})"}}};
  proto::Response snapshot = proto::Digest{R"({"turns":[{"input_seq":1},{"input_seq":2}]})"};
  proto::Response resync = proto::Digest{R"({"after":99,"after_predates_window":true,"turns":[]})"};
  // The follow stream's frames, in order; afterwards the stream either ends
  // or is held open until the connection goes.
  std::vector<proto::Response> follow = {
      proto::DigestDelta{R"({"version":1,"from":0,"turns":[{"input_seq":1}]})"},
      proto::DigestDelta{R"({"version":2,"from":1,"turns":[{"input_seq":2},{"input_seq":3}]})"}};
  bool follow_ends = false;
  // Handed out by the first drain after the trigger file holds "1"; every
  // other drain hands out `other_drains`.
  std::vector<proto::SpoolEntry> event = {
      proto::SpoolEntry{"in-1", 1783328460000, "agent-a", "msg", "ping from subnet", std::nullopt}};
  std::vector<proto::SpoolEntry> other_drains = {};
};

// The script for a ScriptedHost; it keeps its own state (whether the event
// went out), shared by the streams it serves.
client::testing::Script scenario_host(ScenarioAnswers answers);

}  // namespace devlink::check::testing
