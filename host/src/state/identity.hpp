#pragma once
// The host's identity key in the state directory (state/state_dir.hpp):
// identity.key, the endpoint's Ed25519 secret key, PEM PKCS#8, mode 0600. Its
// public half is the node identifier pair-code prints and run serves under.

#include <optional>
#include <string>

#include "devlink/p2p/secret_key.hpp"
#include "state/state_dir.hpp"

namespace kiv_host {

// The existing identity key, or nothing when there is none yet; read only.
// Refused like an existing key in load_or_create_identity.
StateResult<std::optional<devlink::p2p::SecretKey>> load_identity(const StateDir& state);

// Loads the identity key, or creates and stores one when there is none. An
// existing key file owned by another user or writable by group or others is
// refused (identity_unsafe), one that holds no key too (identity_corrupt);
// a new key that cannot be made or stored is identity_not_created. Two
// processes creating it at once end up with the same key: the file appears
// in one step (link of a complete temporary file), and the loser loads the
// winner's key.
StateResult<devlink::p2p::SecretKey> load_or_create_identity(const StateDir& state);

}  // namespace kiv_host
