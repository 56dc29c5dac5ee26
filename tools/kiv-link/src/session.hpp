#pragma once
// The saved session: where the host is, the pairing token and the device
// name, so later commands need no pairing input.
//
// One JSON object in a file that only its owner may read and write:
//   {"addr":{"id":…,"relay":…,"addrs":[…]},"device":…,"endpoint":…,"token":…}
// The file is written complete under a temporary name created with mode 0600
// and then renamed over the old one, so the token never sits in a file with
// wider permissions and a reader never sees half a session. No message of
// this module quotes the file's content: it holds the token.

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

// $XDG_CONFIG_HOME/kiv-link/session.json when that variable holds an absolute
// path, else $HOME/.config/kiv-link/session.json; an error when neither does.
devlink::Result<std::filesystem::path, std::string> default_session_path();

// Writes the session to `path`. Missing folders of the default place are
// created (mode 0700) by the caller with ensure_private_dir.
devlink::Result<void, std::string> save_session(const std::filesystem::path& path,
                                                const Session& session);

devlink::Result<Session, std::string> load_session(const std::filesystem::path& path);

// Creates `dir` and its missing parents with mode 0700.
devlink::Result<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace kiv_link
