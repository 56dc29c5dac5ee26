#include "cli/run_host.hpp"

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "devlink/p2p/address_record.hpp"
#include "devlink/p2p/endpoint.hpp"
#include "devlink/process/stop_signals.hpp"
#include "devlink/proto/alpn.hpp"
#include "kiv/event_watcher.hpp"
#include "link/link_server.hpp"
#include "requests/dispatcher.hpp"
#include "state/last_port.hpp"
#include "state/open_state.hpp"
#include "state/token_registry.hpp"
#include "support/log.hpp"

namespace kiv_host {

namespace asio = boost::asio;
namespace p2p = devlink::p2p;
using namespace asio::experimental::awaitable_operators;

namespace {

// "IP", "IP:PORT" or "[IPv6]:PORT"; port 0 (the default) picks a free one.
devlink::Result<p2p::SocketAddress, std::string> parse_bind(const std::string& text) {
  auto refuse = [&] {
    return devlink::fail("--bind: \"" + text + "\" is not an address (IP, IP:PORT or [IPv6]:PORT)");
  };
  std::string host = text;
  std::string port = "0";
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string::npos) return refuse();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    host = text.substr(0, text.find(':'));
    port = text.substr(text.find(':') + 1);
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return refuse();
  const unsigned long number = std::stoul(port);
  if (number > 65535) return refuse();
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (ec) return refuse();
  return p2p::SocketAddress(ip, static_cast<unsigned short>(number));
}

// The controlled program's path, made absolute, checked to be executable.
devlink::Result<std::string, std::string> controlled_program() {
  const char* value = std::getenv("KIV_MOBILE_KIV_PROGRAM");
  if (value == nullptr || *value == '\0') {
    return devlink::fail(
        std::string("KIV_MOBILE_KIV_PROGRAM is not set (the controlled program's path)"));
  }
  std::error_code ec;
  const auto path = std::filesystem::absolute(value, ec);
#ifdef _WIN32
  const bool executable = true;  // any regular file may be started
#else
  const bool executable = ::access(path.c_str(), X_OK) == 0;
#endif
  if (ec || !std::filesystem::is_regular_file(path, ec) || !executable) {
    return devlink::fail("KIV_MOBILE_KIV_PROGRAM is not an executable file: " + std::string(value));
  }
  return path.string();
}

// Where the endpoint binds when --bind is not given: 127.0.0.1 on the port
// of the last run (kept in the state directory) when it is free, else on
// any free port. The port bound is kept for the next run.
struct PortMemory {
  StateDir state;
  bool remembered = false;  // the bind address holds the last run's port
};

// Binds, announces the address, serves until a stop signal, then closes.
// Without --bind (`memory` given) a taken port of the last run gives way to
// a free one.
devlink::Awaitable<int> serve(asio::any_io_executor ex, p2p::EndpointOptions options,
                              ServerLimits limits, Dispatcher& dispatcher,
                              std::shared_ptr<EventWatcher> watcher,
                              std::optional<PortMemory> memory) {
  // Handled from here on (a signal that comes before its wait is kept), so
  // a stop asked for as soon as the address is out is still a clean one.
  asio::signal_set stop_requests(ex);
  devlink::process::add_stop_signals(stop_requests);
#ifndef _WIN32
  // A closed terminal (or a lost session) stops the host cleanly too, so its
  // phones are told; the console's closing does the same on Windows.
  stop_requests.add(SIGHUP);
#endif
  p2p::EndpointOptions first_try = options;
  auto endpoint = co_await p2p::Endpoint::bind(ex, std::move(first_try));
  if (!endpoint && memory && memory->remembered && endpoint.error().is(p2p::errc::bind_failed)) {
    log_info("the last run's port " + std::to_string(options.bind_address.port()) +
             " is taken: serving on a free one (" + endpoint.error().text + ")");
    options.bind_address = p2p::SocketAddress(options.bind_address.address(), 0);
    endpoint = co_await p2p::Endpoint::bind(ex, std::move(options));
  }
  if (!endpoint) {
    log_error(std::string(p2p::kServiceName) + ": " + endpoint.error().text);
    co_return 1;
  }
  watcher->start();
  const p2p::AddressRecord record = endpoint->address_record();
  if (memory && !record.addrs.empty()) {
    if (auto problem = save_last_port(memory->state, record.addrs.front().port())) {
      log_warn(*problem + "; the next run may get another port");
    }
  }
  log_line("device link addr: " + record.to_json());

  // Each decoded request goes to the dispatcher with its stream's writer.
  RequestHandler handler = [&dispatcher](devlink::proto::Request request, ResponseWriter& writer) {
    return dispatcher.handle(std::move(request), writer);
  };
  auto server = std::make_shared<LinkServer>(ex, *endpoint, std::move(handler), limits);
  auto ended = co_await (server->accept_loop() ||
                         stop_requests.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (ended.index() == 1)
    log_info("stopping on signal " + std::to_string(std::get<1>(std::get<1>(ended))));
  watcher->stop();
  co_await endpoint->close();
  log_info("stopped");
  co_return 0;
}

}  // namespace

int run_host(const CommandLine& cmd) {
  p2p::EndpointOptions options;
  options.bind_address = p2p::SocketAddress(asio::ip::address_v4::loopback(), 0);
  if (cmd.bind) {
    auto bind = parse_bind(*cmd.bind);
    if (!bind) {
      log_error(bind.error());
      return 2;
    }
    options.bind_address = *bind;
  }
  options.accept_alpns = {std::string(devlink::proto::kLinkAlpn)};
  // Relays come from DEVLINK_RELAY; what becomes of each allocation is logged
  // (never a credential: the texts hold none).
  options.on_relay_event = [](const p2p::RelayEvent& event) {
    const std::string server = "relay " + p2p::format_socket_address(event.server);
    if (event.kind == p2p::RelayEvent::Kind::allocated) {
      log_info(server + ": relayed address " + p2p::format_socket_address(event.relayed));
    } else {
      log_warn(event.text + "; serving direct, next try in " +
               std::to_string(event.retry_in.count()) + " ms");
    }
  };
  // Lookup settings come from DEVLINK_LOOKUP; each publication of the record
  // is logged (never the key's secret: the texts hold none).
  options.on_lookup_event = [](const p2p::LookupEvent& event) {
    if (event.kind == p2p::LookupEvent::Kind::published) {
      log_info(event.text);
    } else {
      log_warn(event.text + "; serving anyway, next try in " +
               std::to_string(event.retry_in.count()) + " ms");
    }
  };

  // A refused or broken handshake never becomes a connection: this is the
  // only trace of it (the reason names an alert or a cause, never a key).
  options.on_handshake_failed = [](const p2p::SocketAddress& peer, const std::string& reason) {
    log_warn("handshake with " + p2p::format_socket_address(peer) + " failed: " + reason);
  };

  auto program = controlled_program();
  if (!program) {
    log_error(program.error());
    return 1;
  }
  auto opened = open_state(cmd.state_dir, true);
  if (!opened) {
    log_error(opened.error().text);
    return 1;
  }
  options.secret_key = opened->key;
  std::optional<PortMemory> memory;
  if (!cmd.bind) {
    memory.emplace(PortMemory{opened->state});
    if (auto port = load_last_port(opened->state)) {
      options.bind_address = p2p::SocketAddress(asio::ip::address_v4::loopback(), *port);
      memory->remembered = true;
    }
  }
  TokenRegistry tokens(*opened->store);
  if (auto loaded = tokens.load(); !loaded) {
    log_error(loaded.error().text);
    return 1;
  }
  KivProgram kiv(*program);
  // Declared before the I/O context: coroutines still pending when it is
  // destroyed may refer to them.
  asio::thread_pool pool(4);
  Dispatcher dispatcher(HostInfo{cmd.id, KIV_HOST_VERSION}, *opened->store, tokens, kiv, pool);
  int status = 1;
  {
    // One I/O thread for the link and every coroutine: no locks among them.
    // It lives as long as the host, so children started from it die with it.
    asio::io_context io(1);
    auto watcher = std::make_shared<EventWatcher>(io.get_executor(), kiv, *opened->store, pool);
    asio::co_spawn(io, serve(io.get_executor(), options, cmd.limits, dispatcher, watcher, memory),
                   [&](std::exception_ptr e, int code) {
                     status = e ? 1 : code;
                     if (e) log_error("the server stopped by an internal error");
                     io.stop();
                   });
    io.run();
    // Blocking work still running finishes (each piece is bounded); what it
    // posts back is dropped with the context.
    pool.join();
  }
  devlink::process::stopped_cleanly();
  return status;
}

}  // namespace kiv_host
