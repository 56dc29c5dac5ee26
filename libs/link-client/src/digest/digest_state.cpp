#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <unordered_map>
#include <utility>

#include "devlink/client/digest.hpp"
#include "devlink/json/dom.hpp"

namespace devlink::client {
namespace {

using json = devlink::json::value;

// The named member of `value` when `value` is an object that has it and it
// holds an unsigned integer (nlohmann keeps "3.0", "-1", "-0" and integers
// above 2^64-1 as other kinds of number, so they fall out here).
std::optional<std::uint64_t> unsigned_member(const json& value, const char* name) {
  if (!value.is_object()) return std::nullopt;
  const auto member = value.find(name);
  if (member == value.end() || !member->is_number_unsigned()) return std::nullopt;
  return member->get<std::uint64_t>();
}

std::optional<std::uint64_t> input_seq(const json& turn) {
  return unsigned_member(turn, "input_seq");
}

// An entry's number sits in the object held by its first member, the one with
// the smallest key: nlohmann::json objects iterate in ascending key order.
std::optional<std::uint64_t> entry_seq(const json& entry) {
  if (!entry.is_object() || entry.empty()) return std::nullopt;
  return unsigned_member(entry.begin().value(), "seq");
}

const json* entries_of(const json& turn) {
  if (!turn.is_object()) return nullptr;
  const auto entries = turn.find("entries");
  if (entries == turn.end() || !entries->is_array()) return nullptr;
  return &*entries;
}

// Calls `visit` with each number of the turn's sequence list, in order.
template <class Visit>
void for_each_seq(const json& turn, Visit&& visit) {
  if (const auto seq = input_seq(turn)) visit(*seq);
  if (const json* entries = entries_of(turn)) {
    for (const json& entry : *entries) {
      if (const auto seq = entry_seq(entry)) visit(*seq);
    }
  }
}

bool is_sequenced(const json& turn) {
  if (input_seq(turn)) return true;
  const json* entries = entries_of(turn);
  return entries != nullptr && std::any_of(entries->begin(), entries->end(), [](const json& entry) {
           return entry_seq(entry).has_value();
         });
}

// Builds the snapshot's value keeping, of a top-level object, only the two
// members the copy reads; the others (the host's echo of "after", say) are
// parsed but not stored.
class SnapshotReader {
 public:
  bool null() { return skipping() || dom_.null(); }
  bool boolean(bool v) { return skipping() || dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return skipping() || dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return skipping() || dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& raw) {
    return skipping() || dom_.number_float(v, raw);
  }
  bool string(json::string_t& v) { return skipping() || dom_.string(v); }
  bool start_object(std::size_t n) { return open(/*object=*/true) || dom_.start_object(n); }
  bool start_array(std::size_t n) { return open(/*object=*/false) || dom_.start_array(n); }
  bool end_object() { return close() || dom_.end_object(); }
  bool end_array() { return close() || dom_.end_array(); }
  bool key(json::string_t& name) {
    if (skipped_ > 0) return true;
    if (depth_ == 1 && object_root_) {
      keep_ = name == "turns" || name == "after_predates_window";
      if (!keep_) return true;
    }
    return dom_.key(name);
  }

  json& result() { return dom_.result(); }

 private:
  // True when the value starting now is not kept (the events return true).
  bool skipping() const { return skipped_ > 0 || (depth_ == 1 && object_root_ && !keep_); }
  bool open(bool object) {
    if (skipping()) {
      ++skipped_;
      return true;
    }
    if (depth_++ == 0) object_root_ = object;
    return false;
  }
  bool close() {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    --depth_;
    return false;
  }

  devlink::json::DomBuilder dom_;
  std::size_t depth_ = 0;    // containers open and kept
  std::size_t skipped_ = 0;  // containers open inside a member not kept
  bool object_root_ = false;
  bool keep_ = false;  // the root object's member whose key came last is kept
};

}  // namespace

Result<bool, LinkError> DigestState::apply_snapshot(std::string_view text) {
  SnapshotReader reader;
  if (auto read = devlink::json::read(text, reader); !read) {
    return fail(
        LinkError{"bad snapshot: " + std::move(read).error().message, link_errc::malformed_answer});
  }
  json& snapshot = reader.result();

  if (!snapshot.is_object())
    return fail(LinkError{"snapshot has no turns array", link_errc::malformed_answer});
  const auto turns = snapshot.find("turns");
  if (turns == snapshot.end() || !turns->is_array()) {
    return fail(LinkError{"snapshot has no turns array", link_errc::malformed_answer});
  }
  const auto flag = snapshot.find("after_predates_window");
  const bool replace_all = flag != snapshot.end() && flag->is_boolean() && flag->get<bool>();
  // Taken over, not copied: the parsed document is thrown away anyway.
  std::vector<json> incoming = std::move(turns->get_ref<json::array_t&>());

  if (replace_all || turns_.empty()) {
    turns_ = std::move(incoming);
    return false;
  }
  merge(std::move(incoming));
  return true;
}

// The merge gives the same list as the step-by-step rule (drop unsequenced
// held turns; each incoming turn replaces the first turn of the current list
// with its input sequence number, else is appended) in linear time.
//
// The map holds, for each input sequence number, the index of the first turn
// of the current list that carries it. That index never changes once set:
// replacing a turn keeps its number at the same place, and appending only adds
// numbers at the end. So one lookup per incoming turn answers "the first such
// held turn", including turns appended earlier in the same snapshot, and
// duplicates further down are never touched, as in the step-by-step search.
//
// The work is split in two: the plan (which may allocate) changes nothing,
// and carrying it out only moves values into reserved space.
void DigestState::merge(std::vector<json> incoming) {
  constexpr std::size_t kAppend = std::numeric_limits<std::size_t>::max();

  std::vector<bool> keep(turns_.size());
  std::vector<std::size_t> target(incoming.size(), kAppend);  // per incoming turn
  std::unordered_map<std::uint64_t, std::size_t> first_index;
  first_index.reserve(turns_.size() + incoming.size());

  std::size_t size = 0;  // length of the list being planned
  for (std::size_t i = 0; i < turns_.size(); ++i) {
    keep[i] = is_sequenced(turns_[i]);
    if (!keep[i]) continue;
    if (const auto seq = input_seq(turns_[i])) first_index.try_emplace(*seq, size);
    ++size;
  }
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    const auto seq = input_seq(incoming[i]);
    if (!seq) {
      ++size;
      continue;
    }
    const auto [slot, added] = first_index.try_emplace(*seq, size);
    if (added) {
      ++size;
    } else {
      target[i] = slot->second;
    }
  }

  std::vector<json> next;
  next.reserve(size);
  for (std::size_t i = 0; i < turns_.size(); ++i) {
    if (keep[i]) next.push_back(std::move(turns_[i]));
  }
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    if (target[i] == kAppend) {
      next.push_back(std::move(incoming[i]));
    } else {
      next[target[i]] = std::move(incoming[i]);
    }
  }
  turns_ = std::move(next);
}

Result<bool, LinkError> DigestState::apply_delta(std::string_view text) {
  auto parsed = Delta::parse(text);
  if (!parsed) return fail(std::move(parsed).error());
  Delta& delta = parsed.value();

  if (delta.from > turns_.size()) return true;  // needs a fresh snapshot
  const auto kept = static_cast<std::size_t>(delta.from);
  turns_.reserve(kept + delta.turns.size());  // before anything is dropped
  turns_.erase(turns_.begin() + static_cast<std::ptrdiff_t>(kept), turns_.end());
  turns_.insert(turns_.end(), std::make_move_iterator(delta.turns.begin()),
                std::make_move_iterator(delta.turns.end()));
  version_ = delta.version;
  return false;
}

std::vector<std::uint64_t> DigestState::seqs() const {
  std::vector<std::uint64_t> out;
  for (const json& turn : turns_) {
    for_each_seq(turn, [&](std::uint64_t seq) { out.push_back(seq); });
  }
  return out;
}

std::optional<std::uint64_t> DigestState::seq_cursor() const {
  std::optional<std::uint64_t> greatest;
  for (const json& turn : turns_) {
    for_each_seq(turn, [&](std::uint64_t seq) {
      if (!greatest || seq > *greatest) greatest = seq;
    });
  }
  return greatest;
}

}  // namespace devlink::client
