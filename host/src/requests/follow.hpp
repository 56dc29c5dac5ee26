#pragma once
// digest-follow: runs the controlled program's follow of an endpoint and
// sends each line it prints as one DigestDelta frame on the request's
// stream, until the program ends, the follower goes, or the host stops.
// A follow holds one of its connection's follow places while it runs.

#include "devlink/byte_stream.hpp"
#include "devlink/proto/request.hpp"
#include "link/response_writer.hpp"
#include "requests/request_context.hpp"

namespace kiv_host {

// The token is already checked. Arguments are references: the caller awaits
// directly and keeps them alive.
devlink::Awaitable<void> serve_follow(const devlink::proto::DigestFollow& request,
                                      ResponseWriter& writer, const RequestContext& ctx);

}  // namespace kiv_host
