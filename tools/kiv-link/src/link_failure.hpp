#pragma once
// What a person reads when a request or the link fails: the link client's
// own text, unchanged (other programs compare it), and after it, where the
// tool knows what to do about the failure, a line saying so.

#include <optional>
#include <string>

#include "devlink/client/link_error.hpp"

namespace kiv_link {

// Whether the host refused the token a request carried. Its error response
// carries only a message: the host's fixed word "unauthorized" is all there
// is to tell this refusal by.
bool token_refused(const devlink::client::LinkError& error);

// The line that follows a failure of a request made with a saved session.
std::optional<std::string> session_hint(const devlink::client::LinkError& error);

// The line that follows a failure of pairing with a payload's token.
std::optional<std::string> pairing_hint(const devlink::client::LinkError& error);

}  // namespace kiv_link
