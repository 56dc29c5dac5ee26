#pragma once
// The folder the user's settings go in, where the session is kept by
// default. One implementation per system:
//  - POSIX (config_folder_posix.cpp): $XDG_CONFIG_HOME when it holds an
//    absolute path, else $HOME/.config when HOME does;
//  - Windows (config_folder_windows.cpp): %APPDATA%, the user's roaming
//    application data folder, when it holds an absolute path.
// An error, saying what to set, when there is none.

#include <filesystem>
#include <string>

#include "devlink/result.hpp"

namespace kiv_link {

devlink::Result<std::filesystem::path, std::string> config_folder();

}  // namespace kiv_link
