#include "requests/dispatcher.hpp"

#include <exception>
#include <variant>

#include "devlink/proto/response.hpp"
#include "requests/database_error.hpp"
#include "requests/drain.hpp"
#include "requests/follow.hpp"
#include "requests/one_shot.hpp"
#include "support/log.hpp"
#include "support/offload.hpp"

namespace kiv_host {

namespace proto = devlink::proto;

namespace {

// The kinds answered once, on the pool: they touch the disk or a child
// process. Arguments are references: the caller awaits directly.
template <class Kind>
devlink::Awaitable<void> route(const Kind& request, const TokenHash& token, ResponseWriter& writer,
                               const RequestContext& ctx) {
  auto job = [request, token, &ctx]() -> proto::Response {
    try {
      return answer(request, token, ctx);
    } catch (const std::exception& e) {  // out of memory and the like
      log_error(std::string("request failed: ") + e.what());
      return proto::Error{"internal error"};
    }
  };
  const proto::Response response = co_await offload(ctx.pool, std::move(job));
  co_await writer.respond(response);
}

devlink::Awaitable<void> route(const proto::Ping&, const TokenHash&, ResponseWriter& writer,
                               const RequestContext&) {
  const proto::Response pong = proto::Pong{};
  co_await writer.respond(pong);
}

devlink::Awaitable<void> route(const proto::DigestFollow& request, const TokenHash&,
                               ResponseWriter& writer, const RequestContext& ctx) {
  return serve_follow(request, writer, ctx);
}

devlink::Awaitable<void> route(const proto::SpoolDrain& request, const TokenHash&,
                               ResponseWriter& writer, const RequestContext& ctx) {
  return serve_drain(request, writer, ctx);
}

}  // namespace

devlink::Awaitable<StateResult<TokenHash>> Dispatcher::authorize(const std::string& token) {
  const TokenHash hash = hash_token(token);
  if (context_.tokens.known(hash)) co_return hash;
  auto job = [&tokens = context_.tokens, token] { return tokens.check(token); };
  co_return co_await offload(context_.pool, std::move(job));
}

devlink::Awaitable<void> Dispatcher::handle(proto::Request request, ResponseWriter& writer) {
  const StateResult<TokenHash> token = co_await authorize(proto::token_of(request));
  if (!token) {
    // A token the database could not be asked about may be a paired
    // phone's: it hears of a database error, not that it is unpaired.
    const proto::Response refused =
        token.error().is(state_errc::token_unknown)
            ? proto::Response(proto::Error{std::string(proto::kUnauthorized)})
            : database_error(std::visit([](const auto& r) { return r.tag; }, request),
                             token.error());
    co_await writer.respond(refused);
    co_return;
  }
  // Named, not a temporary inside the co_await expression.
  devlink::Awaitable<void> routed =
      std::visit([&](const auto& r) { return route(r, *token, writer, context_); }, request);
  co_await std::move(routed);
}

}  // namespace kiv_host
