#include <algorithm>
#include <vector>

#include "devlink/proto/frame.hpp"
#include "devlink/proto/json.hpp"
#include "requests/database_error.hpp"
#include "requests/listed_cost.hpp"
#include "requests/one_shot.hpp"

namespace kiv_host {

namespace proto = devlink::proto;

using proto::Response;

namespace {

// History answers. A limit promises "all lines" (0) or "the newest N", and a
// History carries no mark of being cut, so an answer that would not fit one
// frame is refused rather than cut silently; the refusal names the largest
// limit that fits, which the phone can ask for instead.

// The largest per-list limit k (each list cut to its newest k lines) whose
// answer fits one frame: `fixed` is the answer's size with every list empty,
// less one comma; each list's costs come oldest first, as stored. 0 when even
// one line per list does not fit.
std::uint32_t largest_fitting_limit(std::size_t fixed,
                                    const std::vector<std::vector<std::size_t>>& lists) {
  std::size_t longest = 0;
  for (const auto& costs : lists) longest = std::max(longest, costs.size());
  std::size_t total = fixed;
  std::uint32_t k = 0;
  for (std::size_t n = 1; n <= longest; ++n) {
    for (const auto& costs : lists) {
      if (costs.size() >= n) total += costs[costs.size() - n];
    }
    if (total > proto::kMaxFrameLen) break;
    k = static_cast<std::uint32_t>(n);
  }
  return k;
}

std::optional<Response> refuse_unless_fits(std::string_view what, std::size_t fixed,
                                           const std::vector<std::vector<std::size_t>>& lists) {
  std::size_t total = fixed;
  for (const auto& costs : lists) {
    for (const std::size_t c : costs) total += c;
  }
  if (total <= proto::kMaxFrameLen) return std::nullopt;
  const std::uint32_t k = largest_fitting_limit(fixed, lists);
  if (k == 0) {
    return proto::Error{std::string(what) + ": even the newest line does not fit one frame"};
  }
  return proto::Error{std::string(what) + ": the answer does not fit one frame; the largest " +
                      "limit that fits is " + std::to_string(k)};
}

std::vector<std::size_t> line_costs(const std::vector<proto::HistoryEntry>& entries) {
  std::vector<std::size_t> costs;
  costs.reserve(entries.size());
  for (const auto& e : entries) costs.push_back(listed_cost<proto::History>(e));
  return costs;
}

}  // namespace

proto::Response answer(const proto::HistoryFetch& r, const TokenHash&, const RequestContext& ctx) {
  auto entries = ctx.store.history(r.endpoint, r.limit);
  if (!entries) return database_error("history-fetch", entries.error());
  static const std::size_t empty = proto::encode(Response{proto::History{}}).size();
  if (auto refused = refuse_unless_fits("history-fetch", empty - 1, {line_costs(*entries)}))
    return *refused;
  return proto::History{std::move(entries).value()};
}

proto::Response answer(const proto::HistoryFetchAll& r, const TokenHash&,
                       const RequestContext& ctx) {
  auto all = ctx.store.all_history(r.limit);
  if (!all) return database_error("history-fetch-all", all.error());
  // Each endpoint adds its object with an empty list and a comma, which
  // makes up for the comma its last line does not need.
  static const std::size_t empty = proto::encode(Response{proto::AllHistory{}}).size();
  std::size_t fixed = empty - 1;
  std::vector<std::vector<std::size_t>> lists;
  for (const auto& endpoint : *all) {
    fixed += proto::encode(Response{proto::AllHistory{{{endpoint.endpoint, {}}}}}).size() - empty;
    lists.push_back(line_costs(endpoint.entries));
  }
  if (auto refused = refuse_unless_fits("history-fetch-all", fixed, lists)) return *refused;
  return proto::AllHistory{std::move(all).value()};
}

}  // namespace kiv_host
