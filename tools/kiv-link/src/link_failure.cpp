/*
 * Turns failure codes into lines of advice and a link's end into a sentence. An empty optional
 * means there is nothing to add, and the callers in the link runner then keep to the failure's own
 * text. One refused-token code leads to two hints, because the remedy differs between a saved
 * session and a fresh payload.
 */
#include "link_failure.hpp"

#include "devlink/p2p/errc.hpp"

namespace kiv_link {

using devlink::client::LinkError;

bool token_refused(const LinkError& error) {
  return error.code == devlink::client::link_errc::unauthorized;
}

std::optional<std::string> session_hint(const LinkError& error) {
  if (token_refused(error)) {
    return "the host no longer knows this session's token: the session is no longer paired; "
           "pair again (kiv-link pair --help)";
  }
  return std::nullopt;
}

std::optional<std::string> pairing_hint(const LinkError& error) {
  if (token_refused(error)) {
    return "the host does not know this payload's token: pair with the payload "
           "`kiv-mobile-host pair-code` prints now";
  }
  return std::nullopt;
}

std::optional<std::string> moved_host_hint(const std::error_code& cause) {
  using devlink::p2p::errc;
  if (cause == errc::connection_refused || cause == errc::peer_key_mismatch) {
    return "the host may have moved: pair again, or set DEVLINK_LOOKUP to find it by its "
           "identifier";
  }
  return std::nullopt;
}

std::optional<std::string> link_end_text(const devlink::p2p::CloseInfo& end) {
  if (end.origin != devlink::p2p::CloseInfo::Origin::Peer) return std::nullopt;
  // Checked before the reason, so a stateless reset always gets its own sentence.
  if (end.stateless_reset) return "the host restarted and no longer knows this connection";
  std::string text = "the host closed the link";
  if (!end.reason.empty()) text += ": " + end.reason;
  return text;
}

}  // namespace kiv_link
