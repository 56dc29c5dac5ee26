#include "state/state_dir.hpp"

#include <system_error>

#include "devlink/private_files.hpp"

namespace kiv_host {

using devlink::fail;
using devlink::private_files::create_private_dir;
using devlink::private_files::unsafe_ownership;

devlink::Result<StateDir, std::string> prepare_state_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return fail(std::string("the state directory must not be empty"));
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    if (dir.has_parent_path() && !dir.parent_path().empty()) {
      std::filesystem::create_directories(dir.parent_path(), ec);
      if (ec) return fail("cannot create " + dir.parent_path().string() + ": " + ec.message());
    }
    if (auto created = create_private_dir(dir); !created) {
      return fail("cannot create " + dir.string() + ": " + created.error());
    }
  }
  if (!std::filesystem::is_directory(dir, ec)) return fail(dir.string() + " is not a directory");
  // Whoever can change the directory can swap the key or the database.
  if (auto unsafe = unsafe_ownership(dir, "state directory")) return fail(std::move(*unsafe));
  return StateDir{dir};
}

}  // namespace kiv_host
