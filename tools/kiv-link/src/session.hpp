#pragma once
// The saved session: where the host is, the pairing token and the device
// name, so later commands need no pairing input.
//
// One JSON object in a file that only its owner may read and write (mode
// 0600 in a folder of mode 0700 on POSIX, an access list for the user alone
// on Windows: devlink/private_files.hpp):
//   {"addr":{"id":…,"relay":…,"addrs":[…]},"device":…,"endpoint":…,"token":…}
// The file is written complete under a temporary name, created private, and
// then renamed over the old one, so the token never sits in a file others
// may read and a reader never sees half a session. No message of this module
// quotes the file's content: it holds the token.

#include <filesystem>
#include <string>

#include "devlink/p2p/address_record.hpp"
#include "devlink/result.hpp"

namespace kiv_link {

struct Session {
  devlink::p2p::AddressRecord addr;
  std::string token;
  std::string device;    // the name paired as
  std::string endpoint;  // the host's gateway identifier
};

// kiv-link/session.json in the configuration folder (config_folder.hpp):
// $XDG_CONFIG_HOME or ~/.config on POSIX, %APPDATA% on Windows.
devlink::Result<std::filesystem::path, std::string> default_session_path();

// Writes the session to `path`. Missing folders of the default place are
// created private by the caller with ensure_private_dir.
devlink::Result<void, std::string> save_session(const std::filesystem::path& path,
                                                const Session& session);

devlink::Result<Session, std::string> load_session(const std::filesystem::path& path);

// Creates `dir` and its missing parents for the user alone.
devlink::Result<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace kiv_link
