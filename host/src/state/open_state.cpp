#include "state/open_state.hpp"

#include "state/identity.hpp"
#include "state/state_check.hpp"

namespace kiv_host {

StateResult<OpenedState> open_state(const std::string& dir, bool exclusive) {
  auto state = prepare_state_dir(dir);
  if (!state) return devlink::fail(std::move(state).error());
  auto existing_key = load_identity(*state);
  if (!existing_key) return devlink::fail(std::move(existing_key).error());
  // An identity means the host has served before: its database holds the
  // pairings, and one that is gone or empty must not be replaced silently.
  // The database is made before a new identity, so a first start that stops
  // between the two never looks like that.
  if (auto problem = database_problem(state->database(), existing_key->has_value()))
    return devlink::fail(std::move(*problem));
  std::optional<StateLock> lock;
  if (exclusive) {
    auto taken = StateLock::acquire(state->dir);
    if (!taken) return devlink::fail(std::move(taken).error());
    lock.emplace(std::move(taken).value());
  }
  auto store = StateStore::open(state->database());
  if (!store) return devlink::fail(std::move(store).error());
  auto key = load_or_create_identity(*state);
  if (!key) return devlink::fail(std::move(key).error());
  return OpenedState{std::move(lock), *state, std::move(key).value(), std::move(store).value()};
}

}  // namespace kiv_host
