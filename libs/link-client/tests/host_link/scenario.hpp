#pragma once
// The scripted link scenario a paired phone runs against the host: pairing,
// a refused token, listing, send and history; digest snapshots, the follow
// stream and the spool; then the orderly close.

#include <chrono>
#include <string>

#include "devlink/byte_stream.hpp"
#include "devlink/client/link_client.hpp"
#include "devlink/p2p/address_record.hpp"

namespace devlink::check {

// How long the scenario waits for the host. The check runs with these
// defaults; tests of its failure paths shorten them. The failure texts stay
// the same whatever the limits.
struct ScenarioLimits {
  // For each of the two follow deltas.
  std::chrono::steady_clock::duration delta = std::chrono::seconds(30);
  // For the spooled event, from just after the trigger file is written.
  std::chrono::steady_clock::duration event = std::chrono::seconds(30);
  // The pause after a drain that came back empty.
  std::chrono::steady_clock::duration drain_pause = std::chrono::milliseconds(200);
};

// Connects with `token`, pairs, proves a wrong token is refused, lists, sends
// one message and reads it back; returns the paired client for what follows.
Awaitable<client::LinkClient> run_requests(p2p::AddressRecord host, const std::string& token);

// Snapshots, the follow stream and the spool on the paired client.
// `scratch_dir` is where the stub watches for its trigger file.
Awaitable<void> run_digest_follow_and_spool(const client::LinkClient& client,
                                            const std::string& scratch_dir,
                                            ScenarioLimits limits = {});

}  // namespace devlink::check
