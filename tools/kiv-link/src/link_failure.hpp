#pragma once
// What a person reads when a request or the link fails: the link client's
// own text, unchanged (other programs compare it), and after it, where the
// tool knows what to do about the failure, a line saying so.

#include <optional>
#include <string>
#include <system_error>

#include "devlink/client/link_error.hpp"
#include "devlink/p2p/close_info.hpp"

namespace kiv_link {

// Whether the host refused the token a request carried, by the failure's code.
bool token_refused(const devlink::client::LinkError& error);

// The line that follows a failure of a request made with a saved session.
std::optional<std::string> session_hint(const devlink::client::LinkError& error);

// The line that follows a failure of pairing with a payload's token.
std::optional<std::string> pairing_hint(const devlink::client::LinkError& error);

// The line that follows a failed dial of a saved session's host, by the
// endpoint layer's code of the failure: nothing listens where the host was,
// or another key answers there. The host may have moved.
std::optional<std::string> moved_host_hint(const std::error_code& cause);

// What a person reads instead of a failure that the link's end caused, when
// the host ended it: "the host closed the link" (and its reason), or "the
// host restarted and no longer knows this connection" for a stateless reset.
// Nothing for an end this side caused or a link lost without a word: the
// failure's own text says those.
std::optional<std::string> link_end_text(const devlink::p2p::CloseInfo& end);

}  // namespace kiv_link
