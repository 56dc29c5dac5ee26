#pragma once
// Files and folders only the user running the program may touch: the host's
// state directory, identity key and database, the tool's session. One
// implementation per system (private_files_posix.cpp,
// private_files_windows.cpp):
//  - POSIX: modes 0700 and 0600, whatever the umask; existing ones are
//    judged as ssh judges its keys (owner, no write for group or others);
//  - Windows: a folder or file made here gets a protected access list (none
//    inherited from its parent) that admits only the user running the
//    program, and the files made inside such a folder inherit that list;
//    make_private_file gives an existing file the same list. Ownership and
//    access of an existing folder or file are not judged there.
// Error texts are the system's reason only, and callers say what failed,
// unless a function says otherwise.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "devlink/result.hpp"

namespace devlink::private_files {

// Creates `dir` (its parent exists) for the user alone; one that exists
// already is left as it is.
Result<bool, std::string> create_private_dir(const std::filesystem::path& dir);

// Why `path` (a directory or a file) may not be trusted: owned by another
// user, or writable by group or others. Nothing when it is private enough.
// `what` names it in the text ("state directory"); the text asks for the
// user running the host, the one program that judges its files.
std::optional<std::string> unsafe_ownership(const std::filesystem::path& path,
                                            std::string_view what);

// Creates `path`, which must not exist, holding `text`, for the user alone,
// and flushes it to the disk. The text names the file and the reason.
Result<bool, std::string> write_new_private_file(const std::filesystem::path& path,
                                                 const std::string& text);

// Gives the complete file `from` the name `to` in one step, unless `to`
// exists already: true when it did, false when `to` was there first. `from`
// is gone afterwards either way. The text names the file and the reason.
Result<bool, std::string> publish_unless_exists(const std::filesystem::path& from,
                                                const std::filesystem::path& to);

// Gives the complete file `from` the name `to` in one step, replacing the
// file `to` when there is one: a reader finds the old file or the new one,
// never a part of either, and the new one keeps the access `from` was made
// with. `from` is gone afterwards either way.
Result<bool, std::string> replace_file(const std::filesystem::path& from,
                                       const std::filesystem::path& to);

// Creates `path` for the user alone when it is missing, and narrows the
// access of one that exists to the user.
Result<bool, std::string> make_private_file(const std::filesystem::path& path);

}  // namespace devlink::private_files
