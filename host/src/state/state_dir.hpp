#pragma once
// The state directory and where each file lives in it.
//
// Layout (the directory is created with mode 0700 when missing):
//   identity.key  the endpoint's Ed25519 secret key (state/identity.hpp)
//   host.db       SQLite: token hashes, devices, history, spool (mode 0600,
//                 with its -wal and -shm companions; state/state_store.hpp)
//   host.lock     held by the serving host (state/state_lock.hpp)
//   last-port     the port of the last run (state/last_port.hpp)

#include <filesystem>
#include <string>

#include "state/state_errc.hpp"

namespace kiv_host {

struct StateDir {
  std::filesystem::path dir;
  std::filesystem::path key_file() const { return dir / "identity.key"; }
  std::filesystem::path database() const { return dir / "host.db"; }
};

// Creates the directory (and missing parents) with mode 0700; an existing
// directory is used as it is. Refused (state_dir_unusable) when it cannot be
// made, is no directory, or belongs to another user or is writable by group
// or others.
StateResult<StateDir> prepare_state_dir(const std::filesystem::path& dir);

}  // namespace kiv_host
