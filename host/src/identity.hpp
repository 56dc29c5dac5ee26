#pragma once
// The state directory and the host's identity key in it.
//
// Layout of the state directory (created with mode 0700 when missing):
//   identity.key  the endpoint's Ed25519 secret key, PEM PKCS#8, mode 0600;
//                 its public half is the node identifier pair-code prints and
//                 run serves under
//   host.db       SQLite: token hashes, devices, history, spool (mode 0600,
//                 with its -wal and -shm companions)

#include <filesystem>
#include <optional>
#include <string>

#include "devlink/p2p/secret_key.hpp"
#include "devlink/result.hpp"

namespace kiv_host {

struct StateDir {
  std::filesystem::path dir;
  std::filesystem::path key_file() const { return dir / "identity.key"; }
  std::filesystem::path database() const { return dir / "host.db"; }
};

// Creates the directory (and missing parents) with mode 0700; an existing
// directory is used as it is. Refused when it belongs to another user or is
// writable by group or others.
devlink::Result<StateDir, std::string> prepare_state_dir(const std::filesystem::path& dir);

// The existing identity key, or nothing when there is none yet; read only.
// Refused like an existing key in load_or_create_identity.
devlink::Result<std::optional<devlink::p2p::SecretKey>, std::string> load_identity(
    const StateDir& state);

// Loads the identity key, or creates and stores one when there is none. An
// existing key file owned by another user or writable by group or others is
// refused. Two
// processes creating it at once end up with the same key: the file appears
// in one step (link of a complete temporary file), and the loser loads the
// winner's key.
devlink::Result<devlink::p2p::SecretKey, std::string> load_or_create_identity(
    const StateDir& state);

}  // namespace kiv_host
