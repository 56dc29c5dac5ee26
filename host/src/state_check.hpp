#pragma once
// Checks of the state directory's files before the host trusts them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv_host {

// Why `path` (a directory or a file) may not be trusted: owned by another
// user, or writable by group or others (as ssh judges its keys). Nothing when
// it is private enough. `what` names it in the text ("state directory").
std::optional<std::string> unsafe_ownership(const std::filesystem::path& path,
                                            std::string_view what);

// Why the existing state database cannot be used as it is: missing, not
// openable, unreadable (not a database, damaged), or empty (no tables). The
// host asks this only when an identity already exists, since then an empty
// database means lost pairings rather than a first start.
std::optional<std::string> database_problem(const std::filesystem::path& database);

}  // namespace kiv_host
