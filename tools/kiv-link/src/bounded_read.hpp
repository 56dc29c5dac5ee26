#pragma once
// Reading a small text (a session, a pairing payload) from a descriptor,
// with a cap on how much is kept: a larger input is not one of them.

#include <cstddef>
#include <string>

#include "devlink/result.hpp"

namespace kiv_link {

struct ReadOutcome {
  std::string text;
  bool too_large = false;  // more than the cap was there; `text` is cut
};

// Reads `fd` to its end (keeping at most `max_bytes` + 1 bytes); the error is
// an errno value. The descriptor stays open.
devlink::Result<ReadOutcome, int> read_at_most(int fd, std::size_t max_bytes);

}  // namespace kiv_link
