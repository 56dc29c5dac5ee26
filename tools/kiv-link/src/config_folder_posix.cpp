/*
 * Chooses the folder from the environment alone: a variable that is unset, empty or relative is
 * passed over, and the folder is neither created nor checked for existence.
 */
#include <cstdlib>

#include "config_folder.hpp"

namespace kiv_link {

namespace fs = std::filesystem;

devlink::Result<fs::path, std::string> config_folder() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && fs::path(xdg).is_absolute()) {
    return fs::path(xdg);
  }
  if (const char* home = std::getenv("HOME"); home && fs::path(home).is_absolute()) {
    return fs::path(home) / ".config";
  }
  return devlink::fail(
      std::string("no configuration folder (set HOME or XDG_CONFIG_HOME, or give --session)"));
}

}  // namespace kiv_link
