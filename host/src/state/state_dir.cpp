/*
 * Makes the state directory when it is missing, checks it either way and wraps its path in a
 * StateDir; the first check that fails ends the call with state_dir_unusable.
 */
#include "state/state_dir.hpp"

#include <system_error>

#include "devlink/private_files.hpp"

namespace kiv_host {

using devlink::private_files::create_private_dir;
using devlink::private_files::unsafe_ownership;

StateResult<StateDir> prepare_state_dir(const std::filesystem::path& dir) {
  constexpr state_errc unusable = state_errc::state_dir_unusable;
  if (dir.empty()) return state_fail(unusable, "the state directory must not be empty");
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    if (dir.has_parent_path() && !dir.parent_path().empty()) {
      // Parents get the process's default permissions; only the last component goes through
      // create_private_dir.
      std::filesystem::create_directories(dir.parent_path(), ec);
      if (ec)
        return state_fail(unusable,
                          "cannot create " + dir.parent_path().string() + ": " + ec.message());
    }
    if (auto created = create_private_dir(dir); !created) {
      return state_fail(unusable, "cannot create " + dir.string() + ": " + created.error());
    }
  }
  // Runs for a directory just made as well. A symbolic link to a directory passes, since
  // is_directory follows links.
  if (!std::filesystem::is_directory(dir, ec))
    return state_fail(unusable, dir.string() + " is not a directory");
  // Whoever can change the directory can swap the key or the database.
  if (auto unsafe = unsafe_ownership(dir, "state directory"))
    return state_fail(unusable, std::move(*unsafe));
  return StateDir{dir};
}

}  // namespace kiv_host
