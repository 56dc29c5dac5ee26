#include "dispatcher.hpp"

#include "blocking.hpp"
#include "devlink/json/dom.hpp"
#include "devlink/proto/frame.hpp"
#include "devlink/proto/json.hpp"
#include "log.hpp"

namespace kiv_host {

namespace proto = devlink::proto;
using proto::Response;

namespace {

Response database_error(std::string_view what, const std::string& detail) {
  log_error(std::string(what) + ": " + detail);
  return proto::Error{std::string(what) + ": database error"};
}

// The controlled program's answer to `send`: {"outcome": text, "success": flag}.
std::optional<proto::SendResult> parse_send_answer(const std::string& text) {
  const auto read = devlink::json::read_value(text);
  if (!read || !read->is_object()) return std::nullopt;
  const devlink::json::value& doc = *read;
  const auto outcome = doc.find("outcome");
  const auto success = doc.find("success");
  if (outcome == doc.end() || !outcome->is_string() || success == doc.end() ||
      !success->is_boolean()) {
    return std::nullopt;
  }
  return proto::SendResult{outcome->get<std::string>(), success->get<bool>()};
}

// What one event adds to an encoded Drained answer: its object and the comma
// before it. Measured with the encoder itself, so a batch's answer is exactly
// as long as its costs say.
std::size_t drained_cost(const proto::SpoolEntry& entry) {
  static const std::size_t empty = proto::encode(Response{proto::Drained{}}).size();
  return proto::encode(Response{proto::Drained{{entry}}}).size() - empty + 1;
}

// The answer is the empty Drained plus the costs, less the first comma, so
// costs up to this keep it within one frame.
std::size_t drained_budget() {
  static const std::size_t empty = proto::encode(Response{proto::Drained{}}).size();
  return proto::MAX_FRAME_LEN - empty + 1;
}

// History answers. A limit promises "all lines" (0) or "the newest N", and a
// History carries no mark of being cut, so an answer that would not fit one
// frame is refused rather than cut silently; the refusal names the largest
// limit that fits, which the phone can ask for instead.
//
// What one line adds to an encoded list of lines: its object and a comma.
// Measured with the encoder, like the drain's costs.
std::size_t history_line_cost(const proto::HistoryEntry& entry) {
  static const std::size_t empty = proto::encode(Response{proto::History{}}).size();
  return proto::encode(Response{proto::History{{entry}}}).size() - empty + 1;
}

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
    if (total > proto::MAX_FRAME_LEN) break;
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
  if (total <= proto::MAX_FRAME_LEN) return std::nullopt;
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
  for (const auto& e : entries) costs.push_back(history_line_cost(e));
  return costs;
}

}  // namespace

std::optional<std::string> payload_msg_id(std::string_view json_payload) {
  const auto doc = devlink::json::read_value(json_payload);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto it = doc->find("msg-id");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

devlink::Awaitable<std::optional<TokenHash>> Dispatcher::authorize(const std::string& token) {
  const TokenHash hash = hash_token(token);
  if (tokens_.known(hash)) co_return hash;
  auto job = [this, token] { return tokens_.check(token); };
  co_return co_await offload(pool_, std::move(job));
}

devlink::Awaitable<Answer> Dispatcher::handle(const proto::Request& request) {
  const std::string& presented = proto::token_of(request);
  const std::optional<TokenHash> token = co_await authorize(presented);
  if (!token) co_return Answer{proto::Error{std::string(kUnauthorized)}, {}};
  if (std::holds_alternative<proto::Ping>(request)) co_return Answer{proto::Pong{}, {}};
  if (std::holds_alternative<proto::DigestFollow>(request)) {
    co_return Answer{proto::Error{"digest-follow needs a stream of its own"}, {}};
  }
  // Everything else touches the disk or a child process.
  auto job = [this, request, hash = *token]() mutable {
    try {
      if (const auto* drain = std::get_if<proto::SpoolDrain>(&request))
        return drain_spool(drain->device);
      return Answer{answer(request, hash), {}};
    } catch (const std::exception& e) {  // out of memory and the like
      log_error(std::string("request failed: ") + e.what());
      return Answer{proto::Error{"internal error"}, {}};
    }
  };
  co_return co_await offload(pool_, std::move(job));
}

Response Dispatcher::answer(const proto::Request& request, const TokenHash& token) {
  return std::visit(
      [&](const auto& r) -> Response {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, proto::Pair>) {
          if (auto ok = store_.record_device(r.device, token, now_ms()); !ok) {
            return database_error("pair", ok.error());
          }
          log_info("paired device \"" + r.device + "\"");
          return proto::Paired{info_.id, info_.version};
        } else if constexpr (std::is_same_v<T, proto::Ping> ||
                             std::is_same_v<T, proto::DigestFollow> ||
                             std::is_same_v<T, proto::SpoolDrain>) {
          return proto::Error{"unexpected request"};  // answered elsewhere
        } else if constexpr (std::is_same_v<T, proto::ListEndpoints>) {
          auto out = kiv_.run(kiv_args::list_endpoints());
          if (!out) return proto::Error{std::move(out).error()};
          return proto::Endpoints{std::move(out).value()};
        } else if constexpr (std::is_same_v<T, proto::Send>) {
          auto out = kiv_.run(kiv_args::send(r.target, r.from, r.body, r.json_payload));
          if (!out) return proto::Error{std::move(out).error()};
          auto result = parse_send_answer(*out);
          if (!result) return proto::Error{"send: unreadable answer from the controlled program"};
          if (result->success) {
            proto::HistoryEntry entry{payload_msg_id(r.json_payload),
                                      now_ms(),
                                      proto::Direction::Out,
                                      r.from,
                                      r.body,
                                      r.json_payload};
            if (auto ok = store_.append_history(r.target, entry); !ok) {
              // The message is on its way: answering a failure would make the
              // phone send it again. The answer stays; the loss is logged.
              log_error("send to \"" + r.target +
                        "\" went out but was not recorded: " + ok.error());
            }
          }
          return *result;
        } else if constexpr (std::is_same_v<T, proto::DigestSnapshot>) {
          auto out = kiv_.run(kiv_args::digest_snapshot(r.endpoint, r.after));
          if (!out) return proto::Error{std::move(out).error()};
          return proto::Digest{std::move(out).value()};
        } else if constexpr (std::is_same_v<T, proto::HistoryFetch>) {
          auto entries = store_.history(r.endpoint, r.limit);
          if (!entries) return database_error("history-fetch", entries.error());
          static const std::size_t empty = proto::encode(Response{proto::History{}}).size();
          if (auto refused = refuse_unless_fits("history-fetch", empty - 1, {line_costs(*entries)}))
            return *refused;
          return proto::History{std::move(entries).value()};
        } else if constexpr (std::is_same_v<T, proto::HistoryFetchAll>) {
          auto all = store_.all_history(r.limit);
          if (!all) return database_error("history-fetch-all", all.error());
          // Each endpoint adds its object with an empty list and a comma, which
          // makes up for the comma its last line does not need.
          static const std::size_t empty = proto::encode(Response{proto::AllHistory{}}).size();
          std::size_t fixed = empty - 1;
          std::vector<std::vector<std::size_t>> lists;
          for (const auto& endpoint : *all) {
            fixed += proto::encode(Response{proto::AllHistory{{{endpoint.endpoint, {}}}}}).size() -
                     empty;
            lists.push_back(line_costs(endpoint.entries));
          }
          if (auto refused = refuse_unless_fits("history-fetch-all", fixed, lists)) return *refused;
          return proto::AllHistory{std::move(all).value()};
        }
      },
      request);
}

Answer Dispatcher::drain_spool(const std::string& device) {
  auto batch = store_.lease_spool(device, drained_budget(), drained_cost);
  if (!batch) return Answer{database_error("spool-drain", batch.error()), {}};
  if (batch->dropped > 0) {
    log_error("dropped " + std::to_string(batch->dropped) + " spooled event(s) for \"" + device +
              "\": too large for one frame even alone");
  }
  if (!batch->entries.empty()) {
    log_info("handed " + std::to_string(batch->entries.size()) + " spooled event(s) to \"" +
             device + "\"");
  }
  return Answer{proto::Drained{std::move(batch->entries)}, std::move(batch->lease)};
}

}  // namespace kiv_host
