#pragma once
// Running one command on the link: the waits bounded by --timeout, the
// session loaded and the link opened before the command, closed with "bye"
// after it.

#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "command_line.hpp"
#include "devlink/client/link_client.hpp"
#include "devlink/process/stop_signals.hpp"
#include "printer.hpp"
#include "session.hpp"

namespace kiv_link {

using devlink::Awaitable;
using devlink::client::LinkClient;
using devlink::client::LinkError;
using devlink::client::LinkResult;

// What every command is given. Commands run one after another on the one
// thread of the tool, so this is only ever read.
struct Context {
  Invocation invocation;
  Printer printer;
};

// "<what>: no answer within <timeout>", the text of a wait that ran out.
LinkError timed_out(std::string_view what, std::chrono::milliseconds timeout);

// Awaits `operation`, giving up (and abandoning it) after `timeout`. `what`
// names the wait in the failure text; it must outlive the wait (a literal).
// A failure type other than LinkError holds the timeout's LinkError first.
template <class T, class E>
Awaitable<devlink::Result<T, E>> within(Awaitable<devlink::Result<T, E>> operation,
                                        std::chrono::milliseconds timeout, std::string_view what) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, timeout);
  auto expiry = timer.async_wait(boost::asio::use_awaitable);
  auto raced = co_await (std::move(operation) || std::move(expiry));
  if (raced.index() == 1) {
    if constexpr (std::is_same_v<E, LinkError>) {
      co_return devlink::fail(timed_out(what, timeout));
    } else {
      co_return devlink::fail(E{timed_out(what, timeout), {}});
    }
  }
  co_return std::move(std::get<0>(raced));
}

// Awaits `work` until it ends or Ctrl-C comes (SIGINT or SIGTERM on POSIX, a
// console control event on Windows: devlink/process/stop_signals.hpp);
// nothing when Ctrl-C came first (`work` is abandoned). One wait for the
// signal spans the whole of `work`: a signal racing a wait of its own against
// each step could come as that step ended, and be dropped with the losing
// wait. The tool runs one command, so this is the one wait for stop requests.
template <class T>
Awaitable<std::optional<T>> until_interrupted(Awaitable<T> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::signal_set interrupts(executor);
  devlink::process::add_stop_signals(interrupts);
  auto interrupted = interrupts.async_wait(boost::asio::use_awaitable);
  auto raced = co_await (std::move(work) || std::move(interrupted));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

// A command that runs on an open link: given the client, the session it was
// opened from and the context; yields the exit status.
using LinkCommand = Awaitable<int> (*)(const LinkClient&, const Session&, const Context&);

// Which session run_with_session was given.
enum class SessionKind {
  Saved,    // one paired before: a host it no longer finds may have moved
  Pairing,  // made from the pairing input just now
};

// Connects to the session's host (bounded), runs `command`, then closes the
// link with "bye" (bounded). A failed connect is printed (with what to do
// when a saved session's host is not where it was) and gives 1.
Awaitable<int> run_with_session(LinkCommand command, Session session, Context context,
                                SessionKind kind);

// The same with the saved session (see session_path); a session that cannot
// be loaded is printed and gives 1.
Awaitable<int> run_on_link(LinkCommand command, Context context);

// The session file to use: --session, else the default place.
devlink::Result<std::filesystem::path, std::string> session_path(const Invocation& invocation);

// Prints a failure's text on standard error, and what to do about it when
// the tool knows (link_failure.hpp); yields kFailed.
int report(const LinkError& error);
// The same for a failure of pairing, whose token is the payload's.
int report_pairing(const LinkError& error);

// Whether the awaiting coroutine has been asked to stop: Ctrl-C won the race
// in until_interrupted, and the failures of its abandoned work are only that.
Awaitable<bool> stopping();

// Reports a failure of the link under a command that runs until Ctrl-C
// (follow, watch): nothing when Ctrl-C abandoned the command (yields
// kSuccess); how the host ended the link when it did (link_failure.hpp);
// else as report does.
Awaitable<int> report_while_running(const LinkClient& client, const LinkError& error);

}  // namespace kiv_link
