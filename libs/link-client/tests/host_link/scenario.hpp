#pragma once
// The scripted link scenario a paired phone runs against the host: pairing,
// a refused token, listing, send and history; digest snapshots, the follow
// stream and the spool; then the orderly close.

#include <string>

#include "devlink/byte_stream.hpp"
#include "devlink/client/link_client.hpp"
#include "devlink/p2p/address_record.hpp"

namespace devlink::check {

// Connects with `token` and runs every step; returns the paired client for
// the closing steps. `scratch_dir` is where the stub watches for its trigger.
Awaitable<client::LinkClient> run_requests(p2p::AddressRecord host, const std::string& token);
Awaitable<void> run_digest_follow_and_spool(const client::LinkClient& client,
                                            const std::string& scratch_dir);

}  // namespace devlink::check
