#pragma once
// Reading a small text (a session, a pairing payload) from a file or from
// standard input, with a cap on how much is kept: a larger input is not one
// of them. Both are read as bytes on every system: a file by its own name
// (UTF-16 on Windows), standard input in binary mode, which
// devlink::process::start_program sets.

#include <cstddef>
#include <filesystem>
#include <string>

#include "devlink/result.hpp"

namespace kiv_link {

struct ReadOutcome {
  std::string text;
  bool too_large = false;  // more than the cap was there; `text` is cut
};

// Why a read failed: the errno value, and whether the file could not even be
// opened.
struct ReadError {
  bool opening = false;
  int error = 0;
};

using ReadResult = devlink::Result<ReadOutcome, ReadError>;

// Reads the file to its end, keeping at most `max_bytes` + 1 bytes.
ReadResult read_file_at_most(const std::filesystem::path& path, std::size_t max_bytes);

// The same for standard input, which stays open.
ReadResult read_stdin_at_most(std::size_t max_bytes);

}  // namespace kiv_link
