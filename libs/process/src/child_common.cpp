// The parts of the launcher that are the same on every system.
#include "child_common.hpp"

#include <chrono>
#include <string_view>

#include "devlink/process/child.hpp"

namespace devlink::process {

// Runs a started child to its end within one deadline, collecting both outputs and then the exit
// status. run_captured() forces the standard streams it needs, launches, and hands the child to
// capture(), which calls OutputReads::next() until both ends are reset and then looks for the exit
// with try_wait(). A failure along the way kills and reaps the child before the error is returned.
bool holds_nul(const LaunchOptions& options) {
  auto nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  bool found = nul(options.program) || nul(options.working_directory);
  for (const auto& a : options.args) found = found || nul(a);
  for (const auto& [name, value] : options.extra_env) found = found || nul(name) || nul(value);
  return found;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

std::string ExitStatus::text() const {
  return signaled ? "killed by signal " + std::to_string(code)
                  : "exit status " + std::to_string(code);
}

Result<Captured, std::string> capture(Child child, const CaptureLimits& limits) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers both phases: with 30000 ms, outputs that close after 29000 leave 1000 for
  // the child to exit.
  const auto deadline = Clock::now() + limits.timeout;
  Captured result;
  // The kill comes first, or wait() could block on a child still running.
  auto stop = [&](std::string why) -> Result<Captured, std::string> {
    child.kill();
    child.wait();
    return fail(std::move(why));
  };
  {
    UniqueFd* const ends[2] = {&child.out, &child.err};
    std::string* const bufs[2] = {&result.out, &result.err};
    OutputReads reads;
    while (*ends[0] || *ends[1]) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Less than a millisecond left truncates to 0 and counts as expired, so next() gets only
      // positive waits.
      if (left.count() <= 0) {
        return stop("no answer within " + std::to_string(limits.timeout.count()) + " ms");
      }
      if (auto got = reads.next(ends, bufs, left); !got) return stop(std::move(got).error());
      if (result.out.size() > limits.max_out) {
        return stop("answer longer than " + std::to_string(limits.max_out) + " bytes");
      }
      // With a limit of 65536 and 70000 bytes held, the oldest 4464 are dropped.
      if (result.err.size() > limits.max_err) {
        result.err.erase(0, result.err.size() - limits.max_err);
      }
    }
  }
  // Both outputs ended; the child normally exits right after. One that keeps
  // running without them is stopped at the deadline.
  for (;;) {
    if (child.try_wait(result.status)) return result;
    if (Clock::now() >= deadline) {
      return stop("no exit within " + std::to_string(limits.timeout.count()) + " ms");
    }
    pause_briefly();
  }
}

Result<Captured, std::string> run_captured(const LaunchOptions& options,
                                           const CaptureLimits& limits) {
  LaunchOptions o = options;
  o.in = Stdio::Null;
  o.out = Stdio::Pipe;
  o.err = Stdio::Pipe;
  auto started = launch(o);
  if (!started) return fail(std::move(started).error());
  return capture(std::move(started).value(), limits);
}

}  // namespace devlink::process
