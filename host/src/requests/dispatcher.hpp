#pragma once
// Where a decoded request goes: the dispatcher checks its token, then hands
// it to the handler of its kind with the stream's response writer. Ping is
// answered here; follow (follow.hpp) and drain (drain.hpp) keep the stream
// past their first frame; every other kind is answered once, worked out on
// the worker pool (one_shot.hpp).

#include <string>

#include <boost/asio/thread_pool.hpp>

#include "devlink/byte_stream.hpp"
#include "devlink/proto/request.hpp"
#include "kiv/kiv_program.hpp"
#include "link/response_writer.hpp"
#include "requests/request_context.hpp"
#include "state/state_store.hpp"
#include "state/token_registry.hpp"

namespace kiv_host {

class Dispatcher {
 public:
  // All references must outlive the dispatcher.
  Dispatcher(HostInfo info, StateStore& store, TokenRegistry& tokens, const KivProgram& kiv,
             boost::asio::thread_pool& pool)
      : context_{std::move(info), store, tokens, kiv, pool} {}

  // Authorizes and answers one request through `writer`, which outlives the
  // call. Never throws for expected failures: every failure is an Error
  // response with a short message.
  devlink::Awaitable<void> handle(devlink::proto::Request request, ResponseWriter& writer);

 private:
  // The token's hash when it was issued, else token_unknown or the
  // database's failure. Known tokens are found in memory; an unknown one
  // costs a look at the database on the pool.
  devlink::Awaitable<StateResult<TokenHash>> authorize(const std::string& token);

  RequestContext context_;
};

}  // namespace kiv_host
