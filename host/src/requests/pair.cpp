/*
 * Stores the device with the token's hash and the current time; only when that succeeds is the
 * pairing logged and the host's id and version returned.
 */
#include "requests/database_error.hpp"
#include "requests/one_shot.hpp"
#include "support/clock.hpp"
#include "support/log.hpp"

namespace kiv_host {

namespace proto = devlink::proto;

proto::Response answer(const proto::Pair& r, const TokenHash& token, const RequestContext& ctx) {
  if (auto ok = ctx.store.record_device(r.device, token, now_ms()); !ok) {
    return database_error("pair", ok.error());
  }
  log_info("paired device \"" + r.device + "\"");
  return proto::Paired{ctx.info.id, ctx.info.version};
}

}  // namespace kiv_host
