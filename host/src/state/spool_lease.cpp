/*
 * Hands a lease's id to the store at most once: commit, release and a move each clear store_
 * first, and later calls find it null and do nothing.
 */
#include "state/spool_lease.hpp"

#include <utility>

#include "state/state_store.hpp"

namespace kiv_host {

SpoolLease::SpoolLease(SpoolLease&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)), id_(std::exchange(other.id_, 0)) {}

SpoolLease& SpoolLease::operator=(SpoolLease&& other) noexcept {
  if (this != &other) {
    // The rows held until now go back before the new lease replaces them.
    release();
    store_ = std::exchange(other.store_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

StateResult<bool> SpoolLease::commit() {
  if (!store_) return true;
  StateStore* store = std::exchange(store_, nullptr);
  return store->commit_lease(id_);
}

void SpoolLease::release() {
  if (!store_) return;
  std::exchange(store_, nullptr)->release_lease(id_);
}

}  // namespace kiv_host
