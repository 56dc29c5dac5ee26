/*
 * Runs the host program for tests, either to completion with its output captured or as a
 * long-lived child. For the latter, a reader thread splits the child's standard error into lines
 * under a mutex and signals each one, while waiting calls scan the stored lines until a match, the
 * end of the pipe or a deadline. Once wait has recorded the exit status, the calls that kill or
 * signal do nothing, since the process id may by then belong to another process. Where /proc
 * exists, helpers find child processes and tell whether one still runs.
 */
#include "harness/host_process.hpp"

#ifndef _WIN32
#include <signal.h>
#endif

#include <fstream>
#include <sstream>

namespace kiv_host_test {

namespace {

devlink::process::LaunchOptions host_options(std::vector<std::string> args) {
  devlink::process::LaunchOptions options;
  options.program = KIV_MOBILE_HOST_PATH;
  options.args = std::move(args);
  return options;
}

}  // namespace

PairCodeRun run_host_command(std::vector<std::string> args) {
  auto r = devlink::process::run_captured(host_options(std::move(args)));
  // A program that could not be run is reported as a result too, with the reason in place of its
  // error output, so a test's usual failure message shows it.
  if (!r) return PairCodeRun{{false, -1}, "", r.error()};
  return PairCodeRun{r->status, r->out, r->err};
}

PairCodeRun run_pair_code(const std::filesystem::path& state_dir, const std::string& id) {
  return run_host_command({"pair-code", "--id", id, "--state-dir", state_dir.string()});
}

HostProcess::HostProcess(const std::filesystem::path& state_dir,
                         const std::filesystem::path& scratch_dir,
                         std::vector<std::string> extra_args) {
  std::vector<std::string> args = {"run", "--id", "mobile-gw", "--state-dir", state_dir.string()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  auto opts = host_options(std::move(args));
  // Only standard error is read here; with the other streams null, the child cannot block on a
  // full pipe that nobody empties.
  opts.in = devlink::process::Stdio::Null;
  opts.out = devlink::process::Stdio::Null;
  opts.err = devlink::process::Stdio::Pipe;
  // The host's children inherit these from it.
  opts.extra_env = {{"KIV_MOBILE_KIV_PROGRAM", STUB_KIV_PATH},
                    {"STUB_KIV_DIR", scratch_dir.string()}};
  auto started = devlink::process::launch(opts);
  // A constructor that throws never runs the destructor, so this failure is raised before there is
  // a thread to join.
  if (!started) throw std::runtime_error(started.error());
  child_ = std::move(started).value();
  pid_ = child_.pid();
  reader_ =
      std::thread([this, pipe = std::move(child_.err)]() mutable { read_lines(std::move(pipe)); });
}

HostProcess::~HostProcess() {
  // The host must be gone before the join, because the reader ends only when the pipe closes. A
  // child of the host that still holds the pipe delays the join.
  if (!exited_) {
    child_.kill();
    child_.wait();
  }
  reader_.join();
}

void HostProcess::read_lines(devlink::process::UniqueFd pipe) {
  std::string partial;
  char buf[4096];
  // Ends at the end of the pipe: when the host and everything holding its
  // error output are gone.
  for (;;) {
    const auto n = devlink::process::read_some(pipe, buf, sizeof buf);
    if (!n || *n == 0) break;
    // A read may end in the middle of a line or hold several: "ab\ncd" stores "ab" and keeps "cd"
    // until its line feed arrives.
    partial.append(buf, *n);
    std::size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      std::lock_guard lock(mutex_);
      lines_.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
      changed_.notify_all();
    }
  }
  pipe.reset();
  std::lock_guard lock(mutex_);
  // A last line without a line feed is kept as well. It is stored under the same lock as eof_, so
  // a waiter that sees the end has every line to scan.
  if (!partial.empty()) lines_.push_back(partial);
  eof_ = true;
  changed_.notify_all();
}

std::optional<std::string> HostProcess::wait_line(const std::string& part,
                                                  std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Carried over between wake-ups, so one call examines a line once. Each call starts from the
  // first line, and so also finds a line that arrived before it.
  std::size_t checked = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (; checked < lines_.size(); ++checked) {
      if (lines_[checked].find(part) != std::string::npos) return lines_[checked];
    }
    // Tested after the scan, so the final lines are still matched when the host has already gone.
    if (eof_) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

std::optional<devlink::p2p::AddressRecord> HostProcess::wait_beacon(
    std::chrono::milliseconds limit) {
  const std::string prefix = "device link addr: ";
  auto line = wait_line(prefix, limit);
  // wait_line accepts the text anywhere in a line; only a line that begins with it is parsed.
  if (!line || line->rfind(prefix, 0) != 0) return std::nullopt;
  auto record = devlink::p2p::AddressRecord::from_json(line->substr(prefix.size()));
  if (!record) return std::nullopt;
  return *record;
}

std::vector<std::string> HostProcess::lines() const {
  // The copy lets the caller iterate while the reader keeps appending.
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string HostProcess::all_output() const {
  std::string out;
  for (const auto& l : lines()) out += l + "\n";
  return out;
}

void HostProcess::kill() {
  if (!exited_) child_.kill();
}

#ifndef _WIN32
void HostProcess::signal(int sig) {
  if (!exited_) ::kill(pid_, sig);
}
#endif

std::optional<devlink::process::ExitStatus> HostProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The deadline is tested after the attempt, so a limit of zero still tries once. The status is
  // kept, and later calls return it at once.
  while (!exited_) {
    devlink::process::ExitStatus s;
    if (child_.try_wait(s)) {
      exited_ = s;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return exited_;
}

#ifndef _WIN32
std::vector<ProcessInfo> children_of(pid_t parent) {
  std::vector<ProcessInfo> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // The program name stands in parentheses and may itself hold spaces or parentheses, so fields
    // are taken from after the last one: "12 (a) b) S 7" gives state S and parent 7. A process
    // that ended since the listing leaves the text empty and is skipped.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent) continue;
    std::ifstream cmd(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    // The arguments in cmdline are separated by NUL bytes; spaces make them searchable as one
    // text.
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    out.push_back(ProcessInfo{static_cast<pid_t>(std::stol(name)), state, cmdline});
  }
  return out;
}

// A zombie keeps its /proc entry until it is reaped, so state Z counts as not running.
bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

#endif

}  // namespace kiv_host_test
