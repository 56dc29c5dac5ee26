#pragma once
// LinkError: every failure of the link client and of its digest copy.
//
// A failure is nothing but a text: a fixed prefix naming the step that failed
// followed by the cause ("bad delta: missing field `turns` ..."), a fixed whole
// text, or the host's own message unchanged. Callers compare these texts, so
// the type carries no code or category that could disagree with them.

#include <string>

namespace devlink::client {

struct LinkError {
  std::string text;

  friend bool operator==(const LinkError&, const LinkError&) = default;
};

}  // namespace devlink::client
