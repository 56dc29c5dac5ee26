#include "scripted_host.hpp"

#include <future>
#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include "devlink/proto/alpn.hpp"

namespace devlink::client::testing {
namespace {

Awaitable<void> serve_stream(p2p::Connection connection, p2p::BiStream stream,
                             std::shared_ptr<Script> script, std::shared_ptr<HostLog> log) {
  auto request = co_await proto::read_payload(stream.recv);
  if (!request) co_return;
  log->requests.push_back(*request);
  Script run = *script;  // a copy: the test may swap scripts meanwhile
  // Built outside the co_await expression: g++ 12 mishandles temporaries there.
  Awaitable<void> task = run(Exchange{connection, std::move(stream), std::move(request).value()});
  co_await std::move(task);
}

Awaitable<void> serve_connection(p2p::Connection connection, std::shared_ptr<Script> script,
                                 std::shared_ptr<HostLog> log) {
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(
      executor,
      [](p2p::Connection c, std::shared_ptr<HostLog> l) -> Awaitable<void> {
        auto info = co_await c.closed();
        if (info) l->closes.push_back(std::move(info).value());
      }(connection, log),
      asio::detached);
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return;
    asio::co_spawn(executor, serve_stream(connection, std::move(stream).value(), script, log),
                   asio::detached);
  }
}

Awaitable<void> accept_loop(std::shared_ptr<p2p::Endpoint> endpoint, std::shared_ptr<Script> script,
                            std::shared_ptr<HostLog> log) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto connection = co_await endpoint->accept();
    if (!connection) co_return;
    asio::co_spawn(executor, serve_connection(std::move(connection).value(), script, log),
                   asio::detached);
  }
}

Awaitable<void> answer_bytes(Exchange exchange, std::string bytes, bool finish) {
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size());
  if (finish) {
    (void)co_await exchange.stream.send.write(data, true);
  } else {
    if (!data.empty()) (void)co_await exchange.stream.send.write(data);
    (void)co_await exchange.connection.closed();
  }
}

}  // namespace

Awaitable<ScriptedHost> ScriptedHost::start(Script script) {
  auto executor = co_await asio::this_coro::executor;
  p2p::EndpointOptions options;
  options.bind_address = p2p::SocketAddress(asio::ip::make_address("127.0.0.1"), 0);
  options.accept_alpns = {std::string(proto::kLinkAlpn)};
  auto bound = co_await p2p::Endpoint::bind(executor, std::move(options));
  EXPECT_TRUE(bound) << (bound ? "" : bound.error().text);
  ScriptedHost host;
  host.endpoint_ = std::make_shared<p2p::Endpoint>(std::move(bound).value());
  host.script_ = std::make_shared<Script>(std::move(script));
  host.log_ = std::make_shared<HostLog>();
  asio::co_spawn(executor, accept_loop(host.endpoint_, host.script_, host.log_), asio::detached);
  co_return host;
}

Awaitable<void> ScriptedHost::stop() {
  co_await endpoint_->close();
}

Script respond(proto::Response response) {
  return respond_bytes(proto::frame_bytes(proto::encode(response)));
}

Script respond_bytes(std::string bytes) {
  return [bytes](Exchange exchange) { return answer_bytes(std::move(exchange), bytes, true); };
}

Script finish_without_answer() {
  return respond_bytes("");
}

Script never_answer() {
  return [](Exchange exchange) { return answer_bytes(std::move(exchange), "", false); };
}

Script respond_run(std::vector<std::string> frames_bytes, bool finish_after) {
  std::string all;
  for (const auto& f : frames_bytes) all += f;
  return [all, finish_after](Exchange exchange) {
    return answer_bytes(std::move(exchange), all, finish_after);
  };
}

ScriptedHostThread::ScriptedHostThread(Script script) {
  auto started = asio::co_spawn(io_, ScriptedHost::start(std::move(script)), asio::use_future);
  thread_ = std::thread([this] {
    auto busy = asio::make_work_guard(io_);  // keeps serving until the destructor stops it
    io_.run();
  });
  try {
    if (started.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      throw std::runtime_error("the scripted host did not start within 20 s");
    }
    host_ = started.get();
  } catch (...) {
    io_.stop();
    thread_.join();
    throw;
  }
}

ScriptedHostThread::~ScriptedHostThread() {
  // Endpoint::close is bounded (about a second), so this wait is too.
  auto stopped = asio::co_spawn(io_, host_->stop(), asio::use_future);
  stopped.wait_for(std::chrono::seconds(20));
  io_.stop();
  thread_.join();
}

}  // namespace devlink::client::testing
