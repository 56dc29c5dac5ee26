#pragma once
// Runs the stub as a child process for tests, through the workspace's
// launcher: standard input, output and error on pipes, each output read by a
// thread of its own, every wait bounded by a deadline, the child killed and
// reaped on every exit path.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "devlink/process/child.hpp"

namespace stub_test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class StubProcess {
 public:
  // `env` entries ("NAME=value") are added to (or replace) this process's environment.
  StubProcess(const std::string& exe, const std::vector<std::string>& args,
              const std::vector<std::string>& env = {}) {
    devlink::process::LaunchOptions options;
    options.program = exe;
    options.args = args;
    options.in = options.out = options.err = devlink::process::Stdio::Pipe;
    for (const auto& entry : env) {
      const auto eq = entry.find('=');
      options.extra_env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    auto started = devlink::process::launch(options);
    if (!started) throw std::runtime_error(started.error());
    child_ = std::move(started).value();
    out_reader_ = std::thread([this, pipe = std::move(child_.out)]() mutable {
      read_all(std::move(pipe), out_buf_, out_done_);
    });
    err_reader_ = std::thread([this, pipe = std::move(child_.err)]() mutable {
      read_all(std::move(pipe), err_buf_, err_done_);
    });
  }

  StubProcess(const StubProcess&) = delete;
  StubProcess& operator=(const StubProcess&) = delete;

  ~StubProcess() {
    if (!status_) {
      child_.kill();
      child_.wait();
    }
    out_reader_.join();
    err_reader_.join();
  }

  void close_stdin() { child_.in.reset(); }

  // The next line of standard output (without its line feed), or nothing when
  // the output ends or the deadline passes first.
  std::optional<std::string> read_line(Clock::duration limit = 10s) {
    std::unique_lock lock(mutex_);
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (auto nl = out_buf_.find('\n', taken_); nl != std::string::npos) {
        std::string line = out_buf_.substr(taken_, nl - taken_);
        taken_ = nl + 1;
        return line;
      }
      if (out_done_) return std::nullopt;
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }

  // Whether `text` appears on standard error before the deadline.
  bool wait_for_err(std::string_view text, Clock::duration limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, Clock::now() + limit, [&] {
      return err_buf_.find(text) != std::string::npos || err_done_;
    }) && err_buf_.find(text) != std::string::npos;
  }

  // Waits for both outputs to end and reaps the child; the exit status, or
  // nothing when the deadline passed.
  std::optional<int> wait(Clock::duration limit = 10s) {
    const auto deadline = Clock::now() + limit;
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_until(lock, deadline, [&] { return out_done_ && err_done_; })) {
        return std::nullopt;
      }
    }
    while (!status_) {
      devlink::process::ExitStatus s;
      if (child_.try_wait(s)) {
        status_ = s.signaled ? 128 + s.code : s.code;
        break;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    return status_;
  }

  // Whether the child is still running (not exited).
  bool running() {
    if (status_) return false;
    devlink::process::ExitStatus s;
    if (!child_.try_wait(s)) return true;
    status_ = s.signaled ? 128 + s.code : s.code;
    return false;
  }

  // Everything read so far (call once the child is done).
  std::string out() const {
    std::lock_guard lock(mutex_);
    return out_buf_;
  }
  std::string err() const {
    std::lock_guard lock(mutex_);
    return err_buf_;
  }

 private:
  void read_all(devlink::process::UniqueFd pipe, std::string& buf, bool& done) {
    char chunk[4096];
    for (;;) {
      const auto n = devlink::process::read_some(pipe, chunk, sizeof chunk);
      if (!n || *n == 0) break;
      std::lock_guard lock(mutex_);
      buf.append(chunk, *n);
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    done = true;
    changed_.notify_all();
  }

  devlink::process::Child child_;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_buf_, err_buf_;
  std::size_t taken_ = 0;  // bytes of out_buf_ handed out as lines
  bool out_done_ = false, err_done_ = false;
  std::thread out_reader_, err_reader_;
};

}  // namespace stub_test
