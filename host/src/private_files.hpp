#pragma once
// Files and folders only the user running the host may touch: the state
// directory, the identity key and the database. One implementation per
// system (private_files_posix.cpp, private_files_windows.cpp):
//  - POSIX: modes 0700 and 0600, whatever the umask; existing ones are
//    judged as ssh judges its keys (owner, no write for group or others);
//  - Windows: the state directory gets a protected access list that admits
//    only the user running the host, and the files made inside it inherit
//    that list; the database, when it exists already, is given the same
//    list. Ownership and access of an existing directory or key are not
//    judged there (see host/README.md).
// Error texts are the system's reason only; callers say what failed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "devlink/result.hpp"

namespace kiv_host {

// Creates `dir` (its parent exists) for the user alone; one that exists
// already is left as it is.
devlink::Result<bool, std::string> create_private_dir(const std::filesystem::path& dir);

// Why `path` (a directory or a file) may not be trusted: owned by another
// user, or writable by group or others. Nothing when it is private enough.
// `what` names it in the text ("state directory").
std::optional<std::string> unsafe_ownership(const std::filesystem::path& path,
                                            std::string_view what);

// Creates `path`, which must not exist, holding `text`, for the user alone,
// and flushes it to the disk. The text names the file and the reason.
devlink::Result<bool, std::string> write_new_private_file(const std::filesystem::path& path,
                                                          const std::string& text);

// Gives the complete file `from` the name `to` in one step, unless `to`
// exists already: true when it did, false when `to` was there first. `from`
// is gone afterwards either way.
devlink::Result<bool, std::string> publish_unless_exists(const std::filesystem::path& from,
                                                         const std::filesystem::path& to);

// Creates `path` for the user alone when it is missing, and narrows the
// access of one that exists to the user.
devlink::Result<bool, std::string> make_private_file(const std::filesystem::path& path);

}  // namespace kiv_host
