#pragma once
// What every request handler works with: the host's name, its state, the
// controlled program, and the worker pool where blocking work runs.

#include <string>

#include <boost/asio/thread_pool.hpp>

#include "kiv/kiv_program.hpp"
#include "state/state_store.hpp"
#include "state/token_registry.hpp"

namespace kiv_host {

struct HostInfo {
  std::string id;       // the gateway identifier given with --id
  std::string version;  // reported by `pair`
};

// The references belong to `run` (or a test) and outlive every request.
struct RequestContext {
  HostInfo info;
  StateStore& store;
  TokenRegistry& tokens;
  const KivProgram& kiv;
  boost::asio::thread_pool& pool;
};

}  // namespace kiv_host
