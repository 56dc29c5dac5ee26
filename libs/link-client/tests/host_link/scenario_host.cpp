/*
 * Builds the script that answers each request from a ScenarioAnswers. It decodes the request,
 * picks the matching answer and passes the exchange to a small script made for that answer. The
 * state is shared between calls and remembers whether the event has gone out, so only the answers
 * to drains depend on what came before.
 */
#include "scenario_host.hpp"

#include <fstream>
#include <iterator>
#include <memory>

#include "devlink/proto/frame.hpp"
#include "devlink/proto/json.hpp"

namespace devlink::check::testing {
namespace {

using client::testing::respond;
using client::testing::Script;

// Lives as long as the script; touched only on the host's executor.
struct HostState {
  ScenarioAnswers answers;
  bool event_handed_out = false;
};

// A missing or still empty file reads as empty text and counts as not written, so a later drain
// simply looks again.
bool trigger_written(const std::string& scratch_dir) {
  std::ifstream in(scratch_dir + "/emit-event", std::ios::binary);
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return content == "1";
}

Script answer_for(HostState& state, const proto::Request& request) {
  const ScenarioAnswers& a = state.answers;
  // Checked before the kind of request, so even a ping, otherwise always answered with Pong, is
  // refused with a wrong token.
  if (proto::token_of(request) != a.token) return respond(a.refusal);
  if (std::holds_alternative<proto::Pair>(request)) return respond(a.pair);
  if (std::holds_alternative<proto::Ping>(request)) return respond(proto::Pong{});
  if (std::holds_alternative<proto::ListEndpoints>(request)) return respond(a.listing);
  if (std::holds_alternative<proto::Send>(request)) return respond(a.send);
  if (std::holds_alternative<proto::HistoryFetch>(request)) return respond(a.history);
  if (const auto* snapshot = std::get_if<proto::DigestSnapshot>(&request)) {
    return respond(snapshot->after ? a.resync : a.snapshot);
  }
  if (std::holds_alternative<proto::DigestFollow>(request)) {
    std::vector<std::string> frames;
    for (const proto::Response& frame : a.follow)
      frames.push_back(proto::frame_bytes(proto::encode(frame)));
    return client::testing::respond_run(std::move(frames), a.follow_ends);
  }
  if (std::holds_alternative<proto::SpoolDrain>(request)) {
    // The flag is set even if `event` is empty; later drains then get `other_drains`.
    if (!state.event_handed_out && trigger_written(a.scratch_dir)) {
      state.event_handed_out = true;
      return respond(proto::Drained{a.event});
    }
    return respond(proto::Drained{a.other_drains});
  }
  return respond(proto::Error{"not served by this host"});
}

}  // namespace

Script scenario_host(ScenarioAnswers answers) {
  // Held by shared_ptr so that copies of the returned function see the same flag.
  auto state = std::make_shared<HostState>(HostState{std::move(answers)});
  // Not a coroutine: it picks a script and hands back that script's task.
  return [state](client::testing::Exchange exchange) {
    auto request = proto::decode_request(exchange.request);
    const Script answer =
        request ? answer_for(*state, *request) : respond(proto::Error{"undecodable request"});
    return answer(std::move(exchange));
  };
}

}  // namespace devlink::check::testing
