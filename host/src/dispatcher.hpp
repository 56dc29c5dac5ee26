#pragma once
// Answers the link's one-shot requests: checks the token, then pairs, pings,
// lists, sends, reads history and digests, and drains the spool, driving the
// controlled program and the state store on the worker pool.
//
// The follow request needs a stream of its own and is served by the link
// server (server.hpp); handed to `handle` it is answered with an Error.

#include <optional>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "devlink/byte_stream.hpp"
#include "devlink/proto/request.hpp"
#include "devlink/proto/response.hpp"
#include "kiv_program.hpp"
#include "state_store.hpp"
#include "tokens.hpp"

namespace kiv_host {

inline constexpr std::string_view kUnauthorized = "unauthorized";

// An answer to one request. A drain's answer comes with the lease on the
// events it hands out: they leave the spool only once the answer is known
// delivered (lease.commit()); dropping the lease puts them back.
struct Answer {
  devlink::proto::Response response;
  SpoolLease lease;
};

struct HostInfo {
  std::string id;       // the gateway identifier given with --id
  std::string version;  // reported by `pair`
};

// The "msg-id" member of a JSON payload, when the payload is an object that
// holds a string there; nothing otherwise (any other text included).
std::optional<std::string> payload_msg_id(std::string_view json_payload);

class Dispatcher {
 public:
  // All references must outlive the dispatcher.
  Dispatcher(HostInfo info, StateStore& store, TokenRegistry& tokens, const KivProgram& kiv,
             boost::asio::thread_pool& pool)
      : info_(std::move(info)), store_(store), tokens_(tokens), kiv_(kiv), pool_(pool) {}

  // The token's hash when it was issued. Known tokens are found in memory;
  // an unknown one costs a look at the database on the pool.
  // Arguments are references: callers await directly and keep them alive.
  devlink::Awaitable<std::optional<TokenHash>> authorize(const std::string& token);

  // Authorizes and answers one request. Never throws for expected failures:
  // every failure is an Error response with a short message.
  devlink::Awaitable<Answer> handle(const devlink::proto::Request& request);

  const KivProgram& kiv() const { return kiv_; }
  boost::asio::thread_pool& pool() { return pool_; }

 private:
  devlink::proto::Response answer(const devlink::proto::Request& request, const TokenHash& token);
  // Leases the device's oldest events that fit one Drained frame.
  Answer drain_spool(const std::string& device);

  HostInfo info_;
  StateStore& store_;
  TokenRegistry& tokens_;
  const KivProgram& kiv_;
  boost::asio::thread_pool& pool_;
};

}  // namespace kiv_host
