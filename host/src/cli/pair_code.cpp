/*
 * Opens the host's state, makes a token, stores its hash and prints the payload that carries the
 * token itself; the first step to fail is logged and ends with status 1.
 */
#include "cli/pair_code.hpp"

#include <cstdio>

#include "devlink/proto/json.hpp"
#include "state/open_state.hpp"
#include "state/tokens.hpp"
#include "support/clock.hpp"
#include "support/log.hpp"

namespace kiv_host {

int pair_code(const CommandLine& cmd) {
  auto opened = open_state(cmd.state_dir, false);
  if (!opened) {
    log_error(opened.error().text);
    return 1;
  }
  auto token = generate_token();
  if (!token) {
    log_error(token.error().text);
    return 1;
  }
  // Stored before printing, so a payload that gets out has its hash in the store; if printing
  // fails, the hash stays there.
  if (auto added = opened->store->add_token(hash_token(*token), now_ms()); !added) {
    log_error(added.error().text);
    return 1;
  }
  const std::string payload = devlink::proto::encode(devlink::proto::QrPayload{
                                  1, opened->key.public_id().to_string(), cmd.id, *token}) +
                              "\n";
  // The payload is the only thing on standard output.
  if (std::fwrite(payload.data(), 1, payload.size(), stdout) != payload.size() ||
      std::fflush(stdout) != 0) {
    // A failed flush also lands here, since buffered output may meet a full disk only then.
    log_error("cannot write the pairing payload");
    return 1;
  }
  log_info("issued a pairing token for \"" + cmd.id + "\" (node " +
           opened->key.public_id().to_string() + ")");
  return 0;
}

}  // namespace kiv_host
