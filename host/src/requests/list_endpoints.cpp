/*
 * Wraps the controlled program's output in Endpoints without parsing it here; a failed run's text
 * becomes the Error.
 */
#include "requests/one_shot.hpp"

namespace kiv_host {

namespace proto = devlink::proto;

proto::Response answer(const proto::ListEndpoints&, const TokenHash&, const RequestContext& ctx) {
  auto out = ctx.kiv.run(kiv_args::list_endpoints());
  if (!out) return proto::Error{std::move(out).error()};
  return proto::Endpoints{std::move(out).value()};
}

}  // namespace kiv_host
