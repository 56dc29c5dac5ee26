// The launcher on POSIX systems (Linux): fork+exec.
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "child_common.hpp"
#include "devlink/process/child.hpp"

// Starts a child with fork and exec, and learns through a close-on-exec pipe whether exec worked:
// the pipe ends empty on success and carries an errno otherwise. launch() prepares texts and
// descriptors before fork, exec_child() sets up the new process, and the parent blocks until the
// pipe settles, so the child already leads its own group when launch() succeeds. From then until
// reaping, pid_ stays positive, and killing, waiting and destruction depend on it.
// OutputReads::next() is the polling step that capture() repeats.
extern char** environ;

namespace devlink::process {

namespace {

std::atomic<mode_t> g_child_umask{022};

std::string errno_text(int err) {
  return std::strerror(err);
}

// The child side between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* envp,
                             const char* cwd, const int (&fds)[3], int report_fd, pid_t parent,
                             mode_t mask) {
  // Default dispositions for every signal the parent may have changed.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // Exec resets caught signals by itself but leaves ignored ones ignored, hence this loop. SIGKILL
  // and SIGSTOP cannot be changed.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  // Holds the errno of the first step that failed; later steps that could fail are then skipped,
  // and the value goes to the parent.
  int step_errno = 0;
  if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) step_errno = errno;
  // The parent may have died before the death signal was armed.
  if (step_errno == 0 && ::getppid() != parent) ::_exit(127);
  // dup2 makes a copy without close-on-exec, so the standard descriptors survive exec while their
  // O_CLOEXEC originals do not.
  for (int target = 0; step_errno == 0 && target < 3; ++target) {
    const int fd = fds[target];
    if (fd == target) {
      // dup2 onto itself keeps close-on-exec set: clear it by hand.
      if (::fcntl(fd, F_SETFD, 0) != 0) step_errno = errno;
    } else if (::dup2(fd, target) < 0) {
      step_errno = errno;
    }
  }
  ::umask(mask);
  // This precedes execve, so a relative program path is resolved against the new directory.
  if (step_errno == 0 && cwd != nullptr && ::chdir(cwd) != 0) step_errno = errno;
  // The descriptors are only marked, not closed, so report_fd can still be written if execve
  // fails.
  if (step_errno == 0) {
    // Nothing but 0, 1 and 2 crosses exec; the report pipe closes on success.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // A signal mask survives exec, so the blocked set inherited from launch() has to be emptied.
    // The dispositions are already default, so no handler of the parent can run.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program, argv, envp);
    step_errno = errno;
  }
  const int e = step_errno;
  [[maybe_unused]] ssize_t w = ::write(report_fd, &e, sizeof e);
  ::_exit(127);
}

// An exit with code 3 gives {false, 3} and death by SIGKILL gives {true, 9}.
ExitStatus decode_status(int raw) {
  if (WIFSIGNALED(raw)) return {true, WTERMSIG(raw)};
  return {false, WIFEXITED(raw) ? WEXITSTATUS(raw) : -1};
}

pid_t waitpid_retry(pid_t pid, int* raw, int flags) {
  for (;;) {
    const pid_t r = ::waitpid(pid, raw, flags);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void set_child_umask(mode_t mask) {
  g_child_umask.store(mask);
}

Child::Child(Child&& o) noexcept
    : in(std::move(o.in)), out(std::move(o.out)), err(std::move(o.err)), pid_(o.pid_) {
  // The source must give up the pid, or both objects would kill and reap the same child.
  o.pid_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0) {
      kill();
      wait();
    }
    in = std::move(o.in);
    out = std::move(o.out);
    err = std::move(o.err);
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0) {
    kill();
    wait();
  }
}

void Child::kill() {
  kill_group(SIGKILL);
}

void Child::kill_group(int signal) {
  // A negative pid addresses the group: child 1234 is reached by kill(-1234, signal). Without the
  // guard, a pid_ of -1 would turn into process 1.
  if (pid_ > 0) ::kill(-pid_, signal);
}

ExitStatus Child::wait() {
  int raw = 0;
  // Needs a child not yet reaped: waitpid with -1 would collect any child of this process.
  const pid_t r = waitpid_retry(pid_, &raw, 0);
  // Once reaped, the number may be given to another process, so kill() must no longer use it.
  pid_ = -1;
  if (r < 0) return {false, -1};
  return decode_status(raw);
}

bool Child::try_wait(ExitStatus& status) {
  if (pid_ <= 0) return false;
  int raw = 0;
  const pid_t r = waitpid_retry(pid_, &raw, WNOHANG);
  if (r == 0) return false;
  pid_ = -1;
  // A failed waitpid counts as an ended child with code -1, so a caller that polls does not go on
  // waiting for it.
  status = r < 0 ? ExitStatus{false, -1} : decode_status(raw);
  return true;
}

Result<Child, std::string> launch(const LaunchOptions& options) {
  auto failure = [&](std::string why) {
    return fail("cannot start " + options.program + ": " + why);
  };
  if (holds_nul(options)) return failure("an argument holds a NUL character");
  // Everything the child needs is built before fork: it must not allocate.
  std::vector<std::string> argv_text;
  argv_text.reserve(options.args.size() + 1);
  argv_text.push_back(options.program);
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  // These pointers lead into argv_text, so they are taken after its last insertion; growth could
  // move the strings.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The environment: the parent's, less the names set here, plus those.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // For "PATH=/bin" the name is "PATH"; an entry without '=' is taken whole.
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [n, v] : options.extra_env) replaced = replaced || n == name;
    if (!replaced) env_text.emplace_back(entry);
  }
  for (const auto& [name, value] : options.extra_env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* cwd = options.working_directory.empty() ? nullptr : options.working_directory.c_str();

  UniqueFd child_end[3];
  UniqueFd parent_end[3];
  const Stdio kinds[3] = {options.in, options.out, options.err};
  int fds[3];
  for (int i = 0; i < 3; ++i) {
    switch (kinds[i]) {
      case Stdio::Inherit:
        // No owner is recorded, because the parent's own descriptor must stay open after launch.
        fds[i] = i;
        break;
      case Stdio::Null: {
        child_end[i] = UniqueFd(::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
        if (!child_end[i]) return failure("/dev/null: " + errno_text(errno));
        fds[i] = child_end[i].get();
        break;
      }
      case Stdio::Pipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return failure("pipe: " + errno_text(errno));
        // The child reads standard input from p[0] and writes its outputs to p[1].
        child_end[i] = UniqueFd(i == 0 ? p[0] : p[1]);
        parent_end[i] = UniqueFd(i == 0 ? p[1] : p[0]);
        fds[i] = child_end[i].get();
        break;
      }
    }
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return failure("pipe: " + errno_text(errno));
  UniqueFd report_read(report[0]), report_write(report[1]);

  // No signal handler of the parent may run in the child before exec.
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  // Taken before fork, so the child can tell its real parent from a process that adopted it.
  const pid_t parent = ::getpid();
  const mode_t mask = g_child_umask.load();
  const pid_t pid = ::fork();
  if (pid == 0) {
    exec_child(options.program.c_str(), argv.data(), envp.data(), cwd, fds, report_write.get(),
               parent, mask);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return failure("fork: " + errno_text(fork_errno));

  // While the parent held this copy, the read below would never see the end of the pipe.
  report_write.reset();
  // Likewise, a write end kept here would hold back end of file on the child's outputs.
  for (auto& c : child_end) c.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  // No bytes means exec closed the pipe; otherwise the child's errno arrived, such as ENOENT for a
  // missing program.
  if (n > 0) {
    // exec failed: the child has exited (or is about to); reap it now.
    int raw = 0;
    waitpid_retry(pid, &raw, 0);
    return failure(errno_text(child_errno));
  }
  Child child;
  child.pid_ = pid;
  child.in = std::move(parent_end[0]);
  child.out = std::move(parent_end[1]);
  child.err = std::move(parent_end[2]);
  return child;
}

Result<std::size_t, std::string> read_some(const UniqueFd& pipe, char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(pipe.get(), data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail("read: " + errno_text(errno));
  }
}

Result<void, std::string> write_all(const UniqueFd& pipe, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(pipe.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write: " + errno_text(errno));
    // A write may take only part: if 60 of 100 bytes go out, the loop continues with the last 40.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

struct OutputReads::State {
  std::array<char, 16384> chunk;
};

OutputReads::OutputReads() : state_(std::make_unique<State>()) {}
OutputReads::~OutputReads() = default;

Result<void, std::string> OutputReads::next(UniqueFd* const (&ends)[2],
                                            std::string* const (&bufs)[2],
                                            std::chrono::milliseconds left) {
  // An end already reset gives -1, which poll ignores, so both slots keep matching `ends` and
  // `bufs`.
  pollfd p[2] = {{ends[0]->get(), POLLIN, 0}, {ends[1]->get(), POLLIN, 0}};
  const int r = ::poll(p, 2, static_cast<int>(left.count()));
  // After EINTR nothing is read; capture() works out the time left and calls again.
  if (r < 0 && errno != EINTR) return fail("poll: " + errno_text(errno));
  for (int i = 0; r > 0 && i < 2; ++i) {
    // POLLHUP can come with data still unread, so it leads to a read; the end is reset once read
    // returns 0 or a real error.
    if (!*ends[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = ::read(ends[i]->get(), state_->chunk.data(), state_->chunk.size());
    if (n > 0) {
      bufs[i]->append(state_->chunk.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ends[i]->reset();
    }
  }
  return {};
}

void pause_briefly() {
  ::poll(nullptr, 0, 2);
}

}  // namespace devlink::process
