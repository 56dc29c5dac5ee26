#include <cstdlib>

#include "config_folder.hpp"

namespace kiv_link {

namespace fs = std::filesystem;

// The wide form: the folder's name may hold characters the code page has not.
devlink::Result<fs::path, std::string> config_folder() {
  if (const wchar_t* appdata = ::_wgetenv(L"APPDATA"); appdata && fs::path(appdata).is_absolute()) {
    return fs::path(appdata);
  }
  return devlink::fail(std::string("no configuration folder (set APPDATA, or give --session)"));
}

}  // namespace kiv_link
