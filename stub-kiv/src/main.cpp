// stub-kiv: a stand-in for the controlled program that kiv-mobile-host drives.
//
// It answers the host's commands (see host/README.md for the whole contract)
// with fixed data for one endpoint, "star-1":
//
//   stub-kiv list-endpoints
//   stub-kiv send -- <target> <from> <body> <json_payload>
//   stub-kiv digest-snapshot [--after N] -- <endpoint>
//   stub-kiv digest-follow -- <endpoint>
//   stub-kiv watch-events                       (directory from STUB_KIV_DIR)
//
// Answers go to standard output; standard error is a log whose last line is
// the reason of a failure. Exit status 0 means success, 1 an operational
// failure (unknown endpoint, unreadable directory), 2 a malformed command line.
// Everything after "--" is data, never an option.
//
// The two long-running commands stop when their standard input reaches its
// end (the host holds a pipe open for as long as it wants them), when their
// parent goes away, or after STUB_KIV_MAX_SECONDS (default 3600) at the latest.
// On Windows the parent's going away is the job object's business: the host
// starts us in a job that ends with it.

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devlink/process/program.hpp"

namespace {

constexpr std::string_view kEndpoint = "star-1";

constexpr std::string_view kListing =
    R"({"subnets":[{"id":"subnet-a","endpoints":[{"id":"star-1","kind":"agent"}]}]})";

constexpr std::string_view kQueued = R"({"outcome":"queued","success":true})";

// The digest window of star-1: two turns with input seqs 1 and 2, so a copy
// loaded from it has seq cursor 2.
constexpr std::string_view kTurn1 = R"({"input_seq":1,"role":"user","text":"hello"})";
constexpr std::string_view kTurn2 = R"({"input_seq":2,"role":"agent","text":"hi there"})";
constexpr std::uint64_t kNewestInputSeq = 2;

// Two deltas that take an empty copy to version 2: the first places turn 1,
// the second keeps it and appends turn 2, whose one entry carries seq 3.
constexpr std::string_view kDelta1 =
    R"({"version":1,"from":0,"turns":[{"input_seq":1,"role":"user","text":"hello"}]})";
constexpr std::string_view kDelta2 =
    R"({"version":2,"from":1,"turns":[{"input_seq":2,"role":"agent","entries":[{"reply":{"seq":3,"text":"hi there"}}]}]})";

constexpr std::string_view kEvent =
    R"({"device":"int-phone","msg_id":"in-1","from":"agent-a","kind":"msg","body":"ping from subnet"})";

constexpr std::string_view kTriggerName = "emit-event";
constexpr int kPollMillis = 50;

enum Exit : int { kOk = 0, kFailed = 1, kUsage = 2 };

int fail(int status, std::string_view reason) {
  std::fprintf(stderr, "stub-kiv: %.*s\n", static_cast<int>(reason.size()), reason.data());
  return status;
}

// Writes one line to standard output and flushes it, so a reader on a pipe
// sees it at once. False when standard output is gone.
bool emit_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

// A command line split at "--": options before it, data after it.
struct Args {
  std::vector<std::string_view> options;
  std::vector<std::string_view> data;
  bool has_separator = false;
};

Args split(const std::vector<std::string>& argv) {
  Args args;
  for (std::size_t i = 2; i < argv.size(); ++i) {
    std::string_view a = argv[i];
    if (!args.has_separator && a == "--") {
      args.has_separator = true;
    } else if (args.has_separator) {
      args.data.push_back(a);
    } else {
      args.options.push_back(a);
    }
  }
  return args;
}

// Plain decimal digits only: no sign, no blanks, within 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Checks the shape "<command> -- <exactly n data arguments>" with no options.
std::optional<int> expect_data(const Args& args, std::size_t n, std::string_view usage) {
  if (!args.options.empty() || !args.has_separator || args.data.size() != n) {
    return fail(kUsage, std::string("usage: ") + std::string(usage));
  }
  return std::nullopt;
}

std::optional<int> expect_known_endpoint(std::string_view endpoint) {
  if (endpoint != kEndpoint) {
    return fail(kFailed, "unknown endpoint \"" + std::string(endpoint) + "\"");
  }
  return std::nullopt;
}

// Stops the long-running commands: standard input ended (or failed), the
// parent that started us is gone, or the lifetime cap passed. Waits at most
// `millis` for standard input while checking, so it doubles as the pause.
class StopCondition {
 public:
  StopCondition() : started_(std::chrono::steady_clock::now()) {
    std::uint64_t seconds = 3600;
    if (const char* cap = std::getenv("STUB_KIV_MAX_SECONDS")) {
      if (auto v = parse_u64(cap)) seconds = *v;
    }
    limit_ = std::chrono::seconds(seconds);
  }

  bool should_stop(int millis) {
    if (parent_gone()) return true;
    if (std::chrono::steady_clock::now() - started_ >= limit_) return true;
    return input_ended(millis);
  }

 private:
#ifdef _WIN32
  static bool parent_gone() {
    return false;
  }

  // A pipe is peeked (its end shows as a broken pipe); anything else on
  // standard input is no signal at all.
  bool input_ended(int millis) {
    if (!stdin_done_) {
      const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
      DWORD waiting = 0;
      if (::PeekNamedPipe(in, nullptr, 0, nullptr, &waiting, nullptr)) {
        char buf[256];
        DWORD n = 0;
        if (waiting > 0) return !::ReadFile(in, buf, sizeof buf, &n, nullptr) || n == 0;
      } else if (::GetLastError() == ERROR_BROKEN_PIPE) {
        return true;
      } else {
        stdin_done_ = true;
      }
    }
    ::Sleep(static_cast<DWORD>(millis));
    return false;
  }
#else
  bool parent_gone() const {
    return getppid() != parent_;
  }

  bool input_ended(int millis) {
    if (stdin_done_) {
      ::poll(nullptr, 0, millis);
      return false;
    }
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int r = ::poll(&p, 1, millis);
    if (r < 0) return errno != EINTR;
    if (r == 0) return false;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[256];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n > 0) return false;  // input is ignored; only its end matters
      if (n < 0 && errno == EINTR) return false;
      return true;
    }
    if (p.revents & POLLNVAL) stdin_done_ = true;  // no stdin at all: rely on the other checks
    return false;
  }

  pid_t parent_ = getppid();
#endif
  std::chrono::steady_clock::time_point started_;
  std::chrono::seconds limit_{3600};
  bool stdin_done_ = false;
};

int list_endpoints(const Args& args) {
  if (!args.options.empty() || !args.data.empty()) return fail(kUsage, "usage: list-endpoints");
  return emit_line(kListing) ? kOk : fail(kFailed, "cannot write the listing");
}

int send(const Args& args) {
  if (auto r = expect_data(args, 4, "send -- <target> <from> <body> <json_payload>")) return *r;
  if (auto r = expect_known_endpoint(args.data[0])) return *r;
  std::fprintf(stderr, "stub-kiv: queued a message from \"%.*s\" for %.*s (%zu bytes)\n",
               static_cast<int>(args.data[1].size()), args.data[1].data(),
               static_cast<int>(args.data[0].size()), args.data[0].data(), args.data[2].size());
  return emit_line(kQueued) ? kOk : fail(kFailed, "cannot write the answer");
}

int digest_snapshot(const Args& args) {
  constexpr std::string_view usage = "digest-snapshot [--after N] -- <endpoint>";
  std::optional<std::uint64_t> after;
  const auto& o = args.options;
  if (o.size() == 2 && o[0] == "--after") {
    after = parse_u64(o[1]);
    if (!after)
      return fail(kUsage, "--after needs a decimal number, got \"" + std::string(o[1]) + "\"");
  } else if (!o.empty()) {
    return fail(kUsage, std::string("usage: ") + std::string(usage));
  }
  if (!args.has_separator || args.data.size() != 1) {
    return fail(kUsage, std::string("usage: ") + std::string(usage));
  }
  if (auto r = expect_known_endpoint(args.data[0])) return *r;

  std::string out;
  if (!after) {
    out = R"({"endpoint":"star-1","turns":[)" + std::string(kTurn1) + "," + std::string(kTurn2) +
          "]}";
  } else if (*after < kNewestInputSeq) {
    // The cursor lies inside the window: only the turns after it follow.
    out = R"({"endpoint":"star-1","after":)" + std::to_string(*after) +
          R"(,"after_predates_window":false,"turns":[)";
    if (*after < 1) out += std::string(kTurn1) + ",";
    out += std::string(kTurn2) + "]}";
  } else if (*after == kNewestInputSeq) {
    out = R"({"endpoint":"star-1","after":)" + std::to_string(*after) +
          R"(,"after_predates_window":false,"turns":[]})";
  } else {
    // A cursor this window does not hold (another generation's numbering):
    // the caller's copy cannot be continued, so the whole window comes back
    // flagged for replacement.
    out = R"({"endpoint":"star-1","after":)" + std::to_string(*after) +
          R"(,"after_predates_window":true,"turns":[)" + std::string(kTurn1) + "," +
          std::string(kTurn2) + "]}";
  }
  return emit_line(out) ? kOk : fail(kFailed, "cannot write the snapshot");
}

int digest_follow(const Args& args) {
  if (auto r = expect_data(args, 1, "digest-follow -- <endpoint>")) return *r;
  if (auto r = expect_known_endpoint(args.data[0])) return *r;
  if (!emit_line(kDelta1) || !emit_line(kDelta2)) return fail(kFailed, "cannot write a delta");
  StopCondition stop;
  while (!stop.should_stop(200)) {
  }
  return kOk;
}

// What a trigger file looked like when it was last acted on, so a trigger
// that cannot be removed fires once and then again only when it changes.
#ifdef _WIN32
// The system's own record (std::filesystem's times there have whole seconds only).
struct FileMark {
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // 100 ns units
  bool operator==(const FileMark&) const = default;
};

std::optional<FileMark> mark_of(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(std::filesystem::path(path).c_str(), GetFileExInfoStandard, &data)) {
    return std::nullopt;
  }
  const auto join = [](DWORD high, DWORD low) { return (std::uint64_t{high} << 32) | low; };
  return FileMark{join(data.nFileSizeHigh, data.nFileSizeLow),
                  join(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime)};
}
#else
struct FileMark {
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{};
  bool operator==(const FileMark& o) const {
    return ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

std::optional<FileMark> mark_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileMark{st.st_ino, st.st_size, st.st_mtim};
}
#endif

// The trigger's writer still has it open (Windows refuses to remove a file
// opened without delete sharing). Not a lasting failure: the trigger is taken
// once its writer has closed it, so a trigger seen half-written fires once.
bool in_use_by_its_writer(const std::error_code& error) {
#ifdef _WIN32
  return error.category() == std::system_category() && error.value() == ERROR_SHARING_VIOLATION;
#else
  (void)error;  // POSIX removes a file whatever holds it open
  return false;
#endif
}

int watch_events(const Args& args) {
  if (!args.options.empty() || !args.data.empty()) return fail(kUsage, "usage: watch-events");
  const char* dir = std::getenv("STUB_KIV_DIR");
  if (dir == nullptr || *dir == '\0') return fail(kUsage, "STUB_KIV_DIR is not set");
  std::error_code dir_ec;
  if (!std::filesystem::is_directory(dir, dir_ec)) {
    return fail(kFailed, "STUB_KIV_DIR is not a directory: " + std::string(dir));
  }
  const std::string trigger = std::string(dir) + "/" + std::string(kTriggerName);
  std::fprintf(stderr, "stub-kiv: watching %s\n", trigger.c_str());

  std::optional<FileMark> stuck;  // set while an unremovable trigger is present
  StopCondition stop;
  do {
    const std::optional<FileMark> mark = mark_of(trigger);
    if (!mark) {
      stuck.reset();
      continue;
    }
    if (stuck && *stuck == *mark) continue;
    std::error_code removed;
    if (std::filesystem::remove(trigger, removed)) {
      stuck.reset();
    } else if (in_use_by_its_writer(removed)) {
      continue;
    } else {
      stuck = *mark;
      std::fprintf(stderr, "stub-kiv: cannot remove %s: %s\n", trigger.c_str(),
                   removed.message().c_str());
    }
    if (!emit_line(kEvent)) return fail(kFailed, "cannot write an event");
  } while (!stop.should_stop(kPollMillis));
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> argv_utf8 = devlink::process::start_program(argc, argv);
  if (argv_utf8.size() < 2) {
    return fail(
        kUsage,
        "usage: stub-kiv list-endpoints | send | digest-snapshot | digest-follow | watch-events");
  }
  const std::string_view command = argv_utf8[1];
  const Args args = split(argv_utf8);
  if (command == "list-endpoints") return list_endpoints(args);
  if (command == "send") return send(args);
  if (command == "digest-snapshot") return digest_snapshot(args);
  if (command == "digest-follow") return digest_follow(args);
  if (command == "watch-events") return watch_events(args);
  return fail(kUsage, "unknown command \"" + std::string(command) + "\"");
}
