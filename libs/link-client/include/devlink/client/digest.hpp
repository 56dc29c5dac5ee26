#pragma once
// The client's copy of one endpoint's digest.
//
// A digest is an ordered list of turns. A turn is a JSON value, normally an
// object; only two of its members are ever read:
//   "input_seq"  the turn's input sequence number;
//   "entries"    an array of entries. The sequence number of an entry is the
//                "seq" member of the object held by the entry's first member,
//                members taken in ascending byte order of their keys (which is
//                the order nlohmann::json keeps them in, not the order they
//                were written in).
// Everything else in a turn is carried along unread and unchanged.
//
// A sequence number counts only when it is an unsigned integer written without
// sign, fraction or exponent, from 0 to 2^64-1. Anything else (3.0, -1, -0,
// "3", null, a number above 2^64-1) is treated as absent. The sequence list of
// a turn is its input sequence number, if any, followed by its entries' numbers
// in array order; a turn is "sequenced" when that list is not empty.
//
// The copy learns the digest from two kinds of text: snapshots (a JSON object
// with a "turns" array) and deltas (see Delta below). Every operation is
// synchronous, does no I/O and takes no lock: a DigestState is a plain value
// owned by its caller.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "devlink/client/link_error.hpp"
#include "devlink/result.hpp"

namespace devlink::client {

// One change to the digest: keep the first `from` held turns, drop the rest,
// append `turns`, and move the copy to `version`.
struct Delta {
  std::uint64_t version = 0;
  std::uint64_t from = 0;
  std::vector<nlohmann::json> turns;

  // Decodes a delta text. Accepted forms:
  //   {"version": V, "from": F, "turns": [...]}  members in any order, each
  //                                              exactly once, others ignored;
  //   [V, F, [...]]                              exactly three elements.
  // V and F must be unsigned integers (no sign, fraction or exponent, at most
  // 2^64-1); "turns" must be an array. Only whitespace may follow the value.
  // On failure the error text is "bad delta: " followed by a message naming
  // the problem and its line and column.
  static Result<Delta, LinkError> parse(std::string_view text);
};

class DigestState {
 public:
  // Creates an empty copy: no turns, version 0. This default constructor is
  // the one way to make a new state (there is no separate factory function).
  DigestState() = default;

  // Loads a snapshot text: {"turns": [...], "after_predates_window": bool?}.
  // Other members are ignored; "after_predates_window" counts as true only
  // when it is the boolean true.
  //
  // When the flag is false and the copy holds at least one turn, the snapshot
  // is merged and the result is true ("merged"):
  //   1. held turns that are not sequenced are removed (the rest keep order);
  //   2. each incoming turn, in order, replaces in place the first held turn
  //      with the same input sequence number, the search including turns
  //      appended by earlier incoming turns; without such a turn (or without
  //      an input sequence number of its own) it is appended.
  // Otherwise the held turns become exactly the incoming ones and the result
  // is false. The version never changes here.
  //
  // Failures, which leave the copy unchanged:
  //   "bad snapshot: <reader message>"  the text is not one JSON value;
  //   "snapshot has no turns array"     not an object, or "turns" is missing
  //                                     or not an array.
  // Cost: linear in held plus incoming turns (plus parsing the text).
  Result<bool, LinkError> apply_snapshot(std::string_view text);

  // Applies a delta text (see Delta::parse). When its `from` is greater than
  // the number of held turns nothing changes, not even the version, and the
  // result is true ("needs_resync"): the caller should load a fresh snapshot.
  // Otherwise the first `from` turns stay, the delta's turns follow them, the
  // version becomes the delta's (a lower one too) and the result is false.
  // A decoding failure ("bad delta: ...") leaves the copy unchanged.
  Result<bool, LinkError> apply_delta(std::string_view text);

  // The sequence lists of the held turns, joined in turn order; repeated
  // numbers stay. Worked out afresh on every call.
  std::vector<std::uint64_t> seqs() const;

  // The greatest number of seqs(), or nullopt when there is none. This is the
  // `after` position to ask for a snapshot continuing from this copy.
  std::optional<std::uint64_t> seq_cursor() const;

  // The version of the last delta applied; 0 when none was.
  std::uint64_t version() const noexcept { return version_; }

  // The held turns in digest order, each the JSON value it arrived as.
  const std::vector<nlohmann::json>& turns() const noexcept { return turns_; }

 private:
  void merge(std::vector<nlohmann::json> incoming);

  std::vector<nlohmann::json> turns_;
  std::uint64_t version_ = 0;
};

}  // namespace devlink::client
