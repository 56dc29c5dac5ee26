#pragma once
// Checks of the state directory's files before the host trusts them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv_host {

// Why the existing state database cannot be used as it is: missing, not
// openable, unreadable (not a database, damaged), or empty (no tables). The
// host asks this only when an identity already exists, since then an empty
// database means lost pairings rather than a first start.
std::optional<std::string> database_problem(const std::filesystem::path& database);

}  // namespace kiv_host
