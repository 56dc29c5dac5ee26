/*
 * Turns one run of the controlled program into the answer: its output becomes the Digest, a failed
 * run's text the Error.
 */
#include "requests/one_shot.hpp"

namespace kiv_host {

namespace proto = devlink::proto;

proto::Response answer(const proto::DigestSnapshot& r, const TokenHash&,
                       const RequestContext& ctx) {
  auto out = ctx.kiv.run(kiv_args::digest_snapshot(r.endpoint, r.after));
  if (!out) return proto::Error{std::move(out).error()};
  return proto::Digest{std::move(out).value()};
}

}  // namespace kiv_host
