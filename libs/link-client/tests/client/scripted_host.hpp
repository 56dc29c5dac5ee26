#pragma once
// A stand-in host for client tests: a real endpoint on loopback that accepts
// link connections and answers every stream with the script the test set.
// It reads the request frame first and keeps its payload for the test.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "devlink/client/link_client.hpp"
#include "devlink/p2p/endpoint.hpp"
#include "devlink/proto/frame.hpp"

namespace devlink::client::testing {

namespace asio = boost::asio;

// One stream as the host sees it once the request frame has arrived.
struct Exchange {
  p2p::Connection connection;
  p2p::BiStream stream;
  std::string request;  // the request frame's payload, as received
};

using Script = std::function<Awaitable<void>(Exchange)>;

// What the host saw; shared with the tasks that fill it.
struct HostLog {
  std::vector<std::string> requests;
  std::vector<p2p::CloseInfo> closes;
};

class ScriptedHost {
 public:
  static Awaitable<ScriptedHost> start(Script script);

  p2p::AddressRecord address() const { return endpoint_->address_record(); }
  const HostLog& log() const { return *log_; }
  void set_script(Script script) { *script_ = std::move(script); }

  // Closes the endpoint (and with it every connection), waiting for it.
  Awaitable<void> stop();

 private:
  std::shared_ptr<p2p::Endpoint> endpoint_;
  std::shared_ptr<Script> script_;
  std::shared_ptr<HostLog> log_;
};

// Scripts.
Script respond(proto::Response response);  // one response frame, then finish
Script respond_bytes(std::string bytes);   // these exact bytes, then finish
Script finish_without_answer();            // finish at once, no frame
Script never_answer();                     // hold the stream open until the connection ends
Script respond_run(std::vector<std::string> frames_bytes,
                   bool finish_after);  // raw frames in order

// A ScriptedHost served by a thread of its own, for tests whose own thread is
// blocked meanwhile (the check's wrapper runs its own run time and waits).
// The constructor returns once the host is bound; the destructor closes it and
// joins the thread. Only the address may be read from outside.
class ScriptedHostThread {
 public:
  explicit ScriptedHostThread(Script script);
  ScriptedHostThread(const ScriptedHostThread&) = delete;
  ScriptedHostThread& operator=(const ScriptedHostThread&) = delete;
  ~ScriptedHostThread();

  p2p::AddressRecord address() const { return host_->address(); }

 private:
  asio::io_context io_;
  std::optional<ScriptedHost> host_;  // touched by the thread only while it runs
  std::thread thread_;
};

}  // namespace devlink::client::testing
