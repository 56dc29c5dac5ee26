#pragma once
// The state directory opened for use: judged whole (directory, key,
// database) before anything in it is written.

#include <memory>
#include <optional>
#include <string>

#include "devlink/p2p/secret_key.hpp"
#include "state/state_dir.hpp"
#include "state/state_lock.hpp"
#include "state/state_store.hpp"

namespace kiv_host {

struct OpenedState {
  std::optional<StateLock> lock;  // run's, held as long as the state is used
  StateDir state;
  devlink::p2p::SecretKey key;
  std::unique_ptr<StateStore> store;
};

// Everything is judged (directory, key, database) before anything is opened
// for writing, so a refused start leaves the state directory as it was.
// With `exclusive` (run), the state directory is locked for this process's
// life before anything is written. A refusal carries the code of the part
// that failed (state/state_errc.hpp).
StateResult<OpenedState> open_state(const std::string& dir, bool exclusive);

}  // namespace kiv_host
