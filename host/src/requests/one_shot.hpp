#pragma once
// The requests answered with one response worked out on the worker pool
// (they touch the disk or run the controlled program), one `answer` per
// kind, each in a file of its own. The token is already checked; `token` is
// its hash. Every failure is an Error response with a short message.

#include <optional>
#include <string>
#include <string_view>

#include "devlink/proto/request.hpp"
#include "devlink/proto/response.hpp"
#include "requests/request_context.hpp"

namespace kiv_host {

// pair.cpp: records the device under the token it paired with.
devlink::proto::Response answer(const devlink::proto::Pair& request, const TokenHash& token,
                                const RequestContext& ctx);
// list_endpoints.cpp: the controlled program's listing.
devlink::proto::Response answer(const devlink::proto::ListEndpoints& request,
                                const TokenHash& token, const RequestContext& ctx);
// send.cpp: hands a message to the controlled program; a sent one is kept
// in the endpoint's history.
devlink::proto::Response answer(const devlink::proto::Send& request, const TokenHash& token,
                                const RequestContext& ctx);
// digest_snapshot.cpp: the controlled program's digest of an endpoint.
devlink::proto::Response answer(const devlink::proto::DigestSnapshot& request,
                                const TokenHash& token, const RequestContext& ctx);
// history.cpp: one endpoint's history, or every endpoint's, refused rather
// than cut when it does not fit one frame.
devlink::proto::Response answer(const devlink::proto::HistoryFetch& request, const TokenHash& token,
                                const RequestContext& ctx);
devlink::proto::Response answer(const devlink::proto::HistoryFetchAll& request,
                                const TokenHash& token, const RequestContext& ctx);

// send.cpp: the "msg-id" member of a JSON payload, when the payload is an
// object that holds a string there; nothing otherwise (any other text
// included).
std::optional<std::string> payload_msg_id(std::string_view json_payload);

}  // namespace kiv_host
