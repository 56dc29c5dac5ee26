/*
 * Runs the `watch-events` child in a loop and moves its output into the state store. run() decides
 * whether to start the child again, and watch_once() sees one child through from launch to
 * reaping. Coroutines on the executor share stopping_ and running_ without a lock, which holds
 * only while a single thread runs that executor; launching, storing and waiting block, so they go
 * to the pool.
 */
#include "kiv/event_watcher.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "devlink/proto/frame.hpp"
#include "kiv/event_line.hpp"
#include "kiv/pipe_lines.hpp"
#include "support/clock.hpp"
#include "support/log.hpp"
#include "support/offload.hpp"

namespace kiv_host {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr auto kRestartPause = std::chrono::seconds(1);
constexpr auto kQuickExit = std::chrono::seconds(5);
constexpr int kQuickExitsToGiveUp = 5;
}  // namespace

// The watcher must already be owned by a shared_ptr, or shared_from_this() throws. The captured
// `self` keeps the object alive until run() returns, even if the owner lets go earlier.
void EventWatcher::start() {
  asio::co_spawn(
      ex_, [self = shared_from_this()] { return self->run(); },
      [](std::exception_ptr e) {
        if (e) log_error("event watcher stopped by an internal error");
      });
}

// The flag is set before the kill so that the loop, once it wakes on the ended pipes, takes the
// exit for a wanted one and does not start another child.
void EventWatcher::stop() {
  stopping_ = true;
  if (running_) running_->kill();  // its pipes end, and the loop with them
}

devlink::Awaitable<void> EventWatcher::run() {
  int quick_exits = 0;
  while (!stopping_) {
    const auto started = std::chrono::steady_clock::now();
    co_await watch_once();
    if (stopping_) break;
    // Counts short runs in a row; a failed launch counts too, since watch_once() returns at once.
    // Four runs of 2 s followed by one of 10 s bring the count back to 0, while a fifth short one
    // ends the loop for good.
    quick_exits = std::chrono::steady_clock::now() - started < kQuickExit ? quick_exits + 1 : 0;
    if (quick_exits >= kQuickExitsToGiveUp) {
      log_error("event watcher keeps exiting right after its start; events are no longer spooled");
      co_return;
    }
    // stop() does not cancel this timer, so a stop during the pause takes effect when the pause is
    // over, up to a second later.
    asio::steady_timer pause(ex_, kRestartPause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

devlink::Awaitable<void> EventWatcher::watch_once() {
  // Forked on the pool, like every child: never on the I/O thread.
  auto start = [options = kiv_.long_running(kiv_args::watch_events())] {
    return devlink::process::launch(options);
  };
  auto started = co_await offload(pool_, std::move(start));
  if (!started) {
    log_error("event watcher: " + started.error());
    co_return;
  }
  devlink::process::Child child = std::move(started).value();
  // A stop() that came during the launch found running_ null and had nothing to kill, so the flag
  // is checked again here.
  if (stopping_) co_return;  // stopped during the start: the child goes with `child`
  running_ = &child;
  log_info("event watcher started (pid " + std::to_string(child.pid()) + ")");
  // Standard input stays open for as long as the watcher should run.
  auto out = std::make_shared<PipeLines>(ex_, std::move(child.out), devlink::proto::kMaxFrameLen);
  auto err = std::make_shared<PipeLines>(ex_, std::move(child.err), 64 * 1024);
  auto last = std::make_shared<std::string>();
  std::string name = "watch-events";
  // Standard error is read by a coroutine of its own, so a child that logs a lot does not block on
  // a full pipe while events are being stored. It may outlast this function, hence the shared
  // pointers.
  asio::co_spawn(ex_, forward_child_stderr(err, std::move(name), last), asio::detached);

  // One line at a time: an event is on disk before the next is read.
  for (;;) {
    LineRead r = co_await out->next();
    if (r.status == LineStatus::End) break;
    if (r.status == LineStatus::TooLong) {
      log_warn("event watcher: an over-long line was dropped");
      continue;
    }
    if (r.line.empty()) continue;
    auto event = parse_event_line(r.line, now_ms());
    if (!event) {
      log_warn("event watcher: line ignored: " + event.error());
      continue;
    }
    // Copied because the event is moved into the job below, and the log lines after it still need
    // the name.
    const std::string device = event->device;
    auto job = [this, e = std::move(event).value()] { return store_.spool(e.device, e.entry); };
    auto stored = co_await offload(pool_, std::move(job));
    if (!stored) {
      log_error("event watcher: event for \"" + device + "\" not spooled: " + stored.error().text);
    } else {
      log_info("spooled an event for \"" + device + "\"");
    }
  }
  // Cleared before `child` is moved away, so that a later stop() cannot reach a child that is no
  // longer here.
  running_ = nullptr;
  // The end of its output does not prove that the child has exited; without the kill, the wait
  // below could last as long as the child does.
  child.kill();
  auto reap = [c = std::move(child)]() mutable { return c.wait(); };
  const devlink::process::ExitStatus status = co_await offload(pool_, std::move(reap));
  if (!stopping_) log_warn("event watcher ended (" + status.text() + ")");
}

}  // namespace kiv_host
