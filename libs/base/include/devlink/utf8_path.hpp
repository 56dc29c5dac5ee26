#pragma once
// Paths as UTF-8 texts, the same on every system: a text from the command
// line (devlink::process::start_program gives every argument as UTF-8) made
// a path, and a path made a text to show or to give a library that takes
// UTF-8 (SQLite). Windows paths are UTF-16 and the narrow forms of
// std::filesystem::path convert through the code page there, which cannot
// hold every name; elsewhere a path's bytes are its text.

#include <filesystem>
#include <string>
#include <string_view>

namespace devlink {

std::string utf8_path(const std::filesystem::path& path);

std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace devlink
