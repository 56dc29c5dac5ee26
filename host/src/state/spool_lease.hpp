#pragma once
// A hold on the spool rows one drain handed out (state/state_store.hpp).

#include <cstdint>
#include <string>
#include <vector>

#include "devlink/proto/records.hpp"
#include "state/state_errc.hpp"

namespace kiv_host {

class StateStore;

// The spool rows one drain handed out, held back from other drains until the
// answer is known delivered (commit: the rows are deleted) or not (release,
// or dropping the lease: the next drain hands them out again). Leases live in
// memory only, so a restarted host hands every row out again. The store must
// outlive its leases.
class SpoolLease {
 public:
  SpoolLease() = default;
  SpoolLease(SpoolLease&& other) noexcept;
  SpoolLease& operator=(SpoolLease&& other) noexcept;
  SpoolLease(const SpoolLease&) = delete;
  SpoolLease& operator=(const SpoolLease&) = delete;
  ~SpoolLease() { release(); }

  // False for an empty drain, and once committed or released.
  bool active() const { return store_ != nullptr; }
  // Deletes the rows in one transaction (blocking: not on the I/O thread).
  // The lease ends either way; after a failure the rows are handed out again.
  StateResult<bool> commit();
  void release();

 private:
  friend class StateStore;
  SpoolLease(StateStore* store, std::uint64_t id) : store_(store), id_(id) {}
  StateStore* store_ = nullptr;
  std::uint64_t id_ = 0;
};

// One drain's events, oldest first, and the lease on their rows.
struct SpoolBatch {
  std::vector<devlink::proto::SpoolEntry> entries;
  SpoolLease lease;
  // Events deleted unsent because even alone they cost more than the budget.
  std::size_t dropped = 0;
};

}  // namespace kiv_host
