#pragma once
// spool-drain: hands the device its oldest spooled events that fit one
// frame. They leave the spool only once the peer's QUIC stack has
// acknowledged the whole answer; an answer that did not go out, a stream or
// connection that fails first, or no acknowledgement in time puts them back
// for the next drain (the phone tells a repeated event by its msg_id).

#include "devlink/byte_stream.hpp"
#include "devlink/proto/request.hpp"
#include "link/response_writer.hpp"
#include "requests/request_context.hpp"

namespace kiv_host {

// The token is already checked. Arguments are references: the caller awaits
// directly and keeps them alive.
devlink::Awaitable<void> serve_drain(const devlink::proto::SpoolDrain& request,
                                     ResponseWriter& writer, const RequestContext& ctx);

}  // namespace kiv_host
