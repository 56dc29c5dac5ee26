/*
 * Carries a command from session to exit status: load the session, dial the host, run the command
 * on the link, close it. Pairing enters at run_with_session with a session it built itself, while
 * the other link commands enter at run_on_link, which reads the saved one. The reporting helpers
 * print the failure and any hint, and return the status for the command to pass on.
 */
#include "link_run.hpp"

#include <cstdio>

#include "devlink/utf8_path.hpp"
#include "link_failure.hpp"

namespace kiv_link {
namespace {

// Owns the client for as long as closing takes, and gives close the LinkResult form in which its
// outcome is awaited under a timeout.
Awaitable<LinkResult<void>> close_link(LinkClient client) {
  co_await std::move(client).close();
  co_return LinkResult<void>{};
}

}  // namespace

// %g drops trailing zeros: 10000 ms reads "10 s" and 1500 ms reads "1.5 s".
LinkError timed_out(std::string_view what, std::chrono::milliseconds timeout) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(timeout.count()) / 1000.0);
  return LinkError{std::string(what) + ": no answer within " + seconds + " s",
                   devlink::client::link_errc::timed_out};
}

devlink::Result<std::filesystem::path, std::string> session_path(const Invocation& invocation) {
  if (invocation.session_file) return devlink::path_from_utf8(*invocation.session_file);
  return default_session_path();
}

int report(const LinkError& error) {
  print_error(error.text);
  if (auto hint = session_hint(error)) print_error(*hint);
  return kFailed;
}

int report_pairing(const LinkError& error) {
  print_error(error.text);
  if (auto hint = pairing_hint(error)) print_error(*hint);
  return kFailed;
}

Awaitable<bool> stopping() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

// For commands that wait on the link for long. An abandoned command reports nothing; otherwise the
// host's own ending of the link, if there was one, replaces the failure it caused.
Awaitable<int> report_while_running(const LinkClient& client, const LinkError& error) {
  if (co_await stopping()) co_return kSuccess;
  // A failure the link's end caused comes once the end is known, so a
  // moment is enough to tell it from any other.
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer moment(executor, std::chrono::milliseconds(200));
  // Whichever finishes first cancels the other. Index 0 means the link's end came within the 200
  // ms; if the timer wins, the original failure is reported.
  auto ended =
      co_await (client.connection().closed() || moment.async_wait(boost::asio::use_awaitable));
  if (const auto* end = std::get_if<0>(&ended); end && *end) {
    if (auto text = link_end_text(**end)) {
      print_error(*text);
      co_return kFailed;
    }
  }
  co_return report(error);
}

Awaitable<int> run_on_link(LinkCommand command, Context context) {
  auto path = session_path(context.invocation);
  if (!path) co_return report(LinkError{path.error(), devlink::client::link_errc::local_failure});
  auto loaded = load_session(*path);
  if (!loaded)
    co_return report(LinkError{loaded.error(), devlink::client::link_errc::local_failure});
  auto run =
      run_with_session(command, std::move(loaded).value(), std::move(context), SessionKind::Saved);
  co_return co_await std::move(run);
}

// The timeout bounds dialling and closing separately, and the commands apply it to their own
// requests: at 10 s, a dial of 9 s and a close of 9 s both pass.
Awaitable<int> run_with_session(LinkCommand command, Session session, Context context,
                                SessionKind kind) {
  auto connecting = LinkClient::connect_with_cause(session.addr, session.token);
  auto connected = co_await within(std::move(connecting), context.invocation.timeout, "dial host");
  if (!connected) {
    print_error(connected.error().error.text);
    // Advice to pair again makes sense only for a saved address, not while pairing.
    if (kind == SessionKind::Saved) {
      if (auto hint = moved_host_hint(connected.error().cause)) print_error(*hint);
    }
    co_return kFailed;
  }
  LinkClient client = std::move(connected).value();

  // The command borrows client, session and context from this frame, so it must finish before the
  // client is moved into the close.
  const int status = co_await command(client, session, context);

  // Close waits for the endpoint to drain; a host that has gone does not hold
  // the tool longer than the timeout.
  auto closing = close_link(std::move(client));
  auto closed = co_await within(std::move(closing), context.invocation.timeout, "close");
  (void)closed;
  // The command's status stands even when the close fails or times out.
  co_return status;
}

}  // namespace kiv_link
