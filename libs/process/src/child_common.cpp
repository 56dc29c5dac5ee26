// The parts of the launcher that are the same on every system.
#include "child_common.hpp"

#include <string_view>

#include "devlink/process/child.hpp"

namespace devlink::process {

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
