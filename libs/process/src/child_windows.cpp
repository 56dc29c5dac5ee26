// The launcher on Windows: CreateProcessW into a job object with kill-on-close.
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cwchar>
#include <string_view>

#include "child_common.hpp"
#include "devlink/process/child.hpp"
#include "devlink/process/command_line.hpp"

namespace devlink::process {

namespace {

// The system's text for an error code, in UTF-8, without the trailing period,
// followed by the code: some texts ("Internal error") do not say which one.
std::string error_text(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n > 0) {
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(size));
    ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), size, nullptr,
                          nullptr);
  }
  if (text != nullptr) ::LocalFree(text);
  while (!out.empty() &&
         (out.back() == '\n' || out.back() == '\r' || out.back() == '.' || out.back() == ' ')) {
    out.pop_back();
  }
  const std::string number = "error " + std::to_string(code);
  return out.empty() ? number : out + " (" + number + ")";
}

std::string last_error_text() {
  return error_text(::GetLastError());
}

// UTF-8 to UTF-16; false when `text` is not valid UTF-8.
bool widen(std::string_view text, std::wstring& out) {
  out.clear();
  if (text.empty()) return true;
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return false;
  out.resize(static_cast<std::size_t>(size));
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        out.data(), size);
  return true;
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The name of one "NAME=value" entry. Entries such as "=C:=C:\dir" (the
// current folder of each drive) have a name that starts with '='.
std::wstring_view env_name(std::wstring_view entry) {
  return entry.substr(0, entry.find(L'=', 1));
}

// The parent's environment less the names in `extra`, plus those, sorted by
// name ignoring case as Windows expects, as one double-NUL-ended block.
std::wstring environment_block(const std::vector<std::pair<std::wstring, std::wstring>>& extra) {
  std::vector<std::wstring> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* e = block; e != nullptr && *e != L'\0'; e += std::wcslen(e) + 1) {
    const std::wstring_view entry(e);
    const auto name = env_name(entry);
    const bool replaced = std::any_of(extra.begin(), extra.end(),
                                      [&](const auto& x) { return same_name(x.first, name); });
    if (!replaced) entries.emplace_back(entry);
  }
  if (block != nullptr) ::FreeEnvironmentStringsW(block);
  for (const auto& [name, value] : extra) entries.push_back(name + L"=" + value);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto na = env_name(a);
    const auto nb = env_name(b);
    return ::CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(),
                                  static_cast<int>(nb.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring out;
  for (const auto& e : entries) {
    out += e;
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

SECURITY_ATTRIBUTES inheritable() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  return sa;
}

// A pipe whose parent end is overlapped (Asio can own it) and whose child end
// is an ordinary inheritable handle. Anonymous pipes cannot do overlapped
// I/O, so this is a named pipe with a name used once.
bool make_pipe(bool child_reads, UniqueFd& parent_end, UniqueFd& child_end) {
  static std::atomic<unsigned long> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\devlink-process-" +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter.fetch_add(1));
  const DWORD direction = child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
  HANDLE server = ::CreateNamedPipeW(
      name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
  if (server == INVALID_HANDLE_VALUE) return false;
  parent_end = UniqueFd(server);
  SECURITY_ATTRIBUTES sa = inheritable();
  HANDLE client = ::CreateFileW(name.c_str(), child_reads ? GENERIC_READ : GENERIC_WRITE, 0, &sa,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (client == INVALID_HANDLE_VALUE) return false;
  child_end = UniqueFd(client);
  return true;
}

// An inheritable copy of the parent's standard handle, or NUL when it has none.
bool inherit_standard(DWORD which, bool read, UniqueFd& child_end) {
  HANDLE own = ::GetStdHandle(which);
  HANDLE copy = nullptr;
  if (own != nullptr && own != INVALID_HANDLE_VALUE &&
      ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                        DUPLICATE_SAME_ACCESS)) {
    child_end = UniqueFd(copy);
    return true;
  }
  SECURITY_ATTRIBUTES sa = inheritable();
  HANDLE nul = ::CreateFileW(L"NUL", read ? GENERIC_READ : GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) return false;
  child_end = UniqueFd(nul);
  return true;
}

// An overlapped read in flight on one pipe. The buffer and OVERLAPPED must
// stay put until the read completes, so the destructor cancels and waits.
class PendingRead {
 public:
  PendingRead() { ov_.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  PendingRead(const PendingRead&) = delete;
  PendingRead& operator=(const PendingRead&) = delete;
  ~PendingRead() {
    if (pending_) {
      ::CancelIoEx(pipe_, &ov_);
      DWORD n = 0;
      ::GetOverlappedResult(pipe_, &ov_, &n, TRUE);
    }
    if (ov_.hEvent != nullptr) ::CloseHandle(ov_.hEvent);
  }

  HANDLE event() const { return ov_.hEvent; }
  bool pending() const { return pending_; }

  // Starts a read; false at the end of the pipe or on an error.
  bool start(HANDLE pipe, char* data, std::size_t size) {
    pipe_ = pipe;
    ::ResetEvent(ov_.hEvent);
    if (!::ReadFile(pipe, data, static_cast<DWORD>(size), nullptr, &ov_) &&
        ::GetLastError() != ERROR_IO_PENDING) {
      return false;
    }
    pending_ = true;  // done at once or later, the event says so
    return true;
  }

  // The bytes of a read whose event is set (wait: block until then); false at
  // the end of the pipe or on an error.
  bool finish(DWORD& n, bool wait) {
    pending_ = false;
    return ::GetOverlappedResult(pipe_, &ov_, &n, wait ? TRUE : FALSE) != 0;
  }

 private:
  OVERLAPPED ov_{};
  HANDLE pipe_ = nullptr;
  bool pending_ = false;
};

}  // namespace

void UniqueFd::reset() {
  if (fd_ != kNoHandle) ::CloseHandle(fd_);
  fd_ = kNoHandle;
}

Child::Child(Child&& o) noexcept
    : in(std::move(o.in)),
      out(std::move(o.out)),
      err(std::move(o.err)),
      pid_(o.pid_),
      process_(o.process_),
      job_(o.job_) {
  o.pid_ = -1;
  o.process_ = nullptr;
  o.job_ = nullptr;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0) {
      kill();
      wait();
    }
    if (job_ != nullptr) ::CloseHandle(job_);
    in = std::move(o.in);
    out = std::move(o.out);
    err = std::move(o.err);
    pid_ = std::exchange(o.pid_, -1);
    process_ = std::exchange(o.process_, nullptr);
    job_ = std::exchange(o.job_, nullptr);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0) {
    kill();
    wait();
  }
  // Kill-on-close: whatever the child started and left behind ends here.
  if (job_ != nullptr) ::CloseHandle(job_);
  job_ = nullptr;
}

void Child::kill() {
  if (job_ != nullptr) ::TerminateJobObject(job_, 1);
}

ExitStatus Child::wait() {
  ExitStatus status{false, -1};
  if (process_ == nullptr) return status;
  DWORD code = 0;
  if (::WaitForSingleObject(process_, INFINITE) == WAIT_OBJECT_0 &&
      ::GetExitCodeProcess(process_, &code)) {
    status.code = static_cast<int>(code);
  }
  ::CloseHandle(process_);
  process_ = nullptr;
  pid_ = -1;
  return status;
}

bool Child::try_wait(ExitStatus& status) {
  if (process_ == nullptr || ::WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return false;
  status = wait();
  return true;
}

Result<Child, std::string> launch(const LaunchOptions& options) {
  auto failure = [&](std::string why) {
    return fail("cannot start " + options.program + ": " + why);
  };
  if (holds_nul(options)) return failure("an argument holds a NUL character");
  auto line = command_line(options.program, options.args);
  if (!line) return failure(line.error());
  std::wstring program, wide_line, cwd;
  std::vector<std::pair<std::wstring, std::wstring>> extra(options.extra_env.size());
  bool utf8 = widen(options.program, program) && widen(*line, wide_line) &&
              widen(options.working_directory, cwd);
  for (std::size_t i = 0; utf8 && i < extra.size(); ++i) {
    utf8 = widen(options.extra_env[i].first, extra[i].first) &&
           widen(options.extra_env[i].second, extra[i].second);
  }
  if (!utf8) return failure("an argument is not valid UTF-8");
  std::wstring env = environment_block(extra);

  // The child's three standard handles, inheritable; the parent keeps the
  // other ends of pipes.
  UniqueFd child_end[3];
  UniqueFd parent_end[3];
  const Stdio kinds[3] = {options.in, options.out, options.err};
  const DWORD standard[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    bool ok = true;
    switch (kinds[i]) {
      case Stdio::Inherit:
        ok = inherit_standard(standard[i], i == 0, child_end[i]);
        break;
      case Stdio::Null: {
        SECURITY_ATTRIBUTES sa = inheritable();
        HANDLE nul =
            ::CreateFileW(L"NUL", i == 0 ? GENERIC_READ : GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
        ok = nul != INVALID_HANDLE_VALUE;
        if (ok) child_end[i] = UniqueFd(nul);
        break;
      }
      case Stdio::Pipe:
        ok = make_pipe(i == 0, parent_end[i], child_end[i]);
        break;
    }
    if (!ok) return failure("standard handle: " + last_error_text());
  }

  // Only the three standard handles cross, whatever else is inheritable.
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<char> list_memory(list_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &list_size)) {
    return failure("attribute list: " + last_error_text());
  }
  HANDLE handles[3] = {child_end[0].get(), child_end[1].get(), child_end[2].get()};
  const bool listed = ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                  handles, sizeof handles, nullptr, nullptr);
  if (!listed) {
    const std::string why = last_error_text();
    ::DeleteProcThreadAttributeList(attributes);
    return failure("handle list: " + why);
  }

  UniqueFd job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) {
    ::DeleteProcThreadAttributeList(attributes);
    return failure("job object: " + last_error_text());
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    ::DeleteProcThreadAttributeList(attributes);
    return failure("job object: " + last_error_text());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = handles[0];
  startup.StartupInfo.hStdOutput = handles[1];
  startup.StartupInfo.hStdError = handles[2];
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION info{};
  // Suspended until it is in the job: it cannot start anything outside it.
  const DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP |
                      EXTENDED_STARTUPINFO_PRESENT;
  const BOOL created =
      ::CreateProcessW(program.c_str(), wide_line.data(), nullptr, nullptr, TRUE, flags, env.data(),
                       cwd.empty() ? nullptr : cwd.c_str(), &startup.StartupInfo, &info);
  const DWORD create_error = ::GetLastError();
  ::DeleteProcThreadAttributeList(attributes);
  if (!created) return failure(error_text(create_error));
  UniqueFd thread(info.hThread);
  if (!::AssignProcessToJobObject(job.get(), info.hProcess)) {
    const std::string why = last_error_text();
    ::TerminateProcess(info.hProcess, 1);
    ::WaitForSingleObject(info.hProcess, INFINITE);
    ::CloseHandle(info.hProcess);
    return failure("job object: " + why);
  }
  ::ResumeThread(thread.get());

  Child child;
  child.pid_ = static_cast<pid_t>(info.dwProcessId);
  child.process_ = info.hProcess;
  child.job_ = job.release();
  child.in = std::move(parent_end[0]);
  child.out = std::move(parent_end[1]);
  child.err = std::move(parent_end[2]);
  return child;
}

Result<std::size_t, std::string> read_some(const UniqueFd& pipe, char* data, std::size_t size) {
  PendingRead read;
  if (read.event() == nullptr) return fail("read: " + last_error_text());
  DWORD n = 0;
  if (read.start(pipe.get(), data, size) && read.finish(n, true)) return std::size_t{n};
  const DWORD e = ::GetLastError();
  if (e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED || e == ERROR_HANDLE_EOF) {
    return std::size_t{0};
  }
  return fail("read: " + error_text(e));
}

// The parent's ends are overlapped, so each write waits for its own
// completion.
Result<void, std::string> write_all(const UniqueFd& pipe, std::string_view bytes) {
  OVERLAPPED ov{};
  ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ov.hEvent == nullptr) return fail("write: " + last_error_text());
  std::string failure;
  while (!bytes.empty() && failure.empty()) {
    ::ResetEvent(ov.hEvent);
    const auto size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    DWORD n = 0;
    if ((!::WriteFile(pipe.get(), bytes.data(), size, nullptr, &ov) &&
         ::GetLastError() != ERROR_IO_PENDING) ||
        !::GetOverlappedResult(pipe.get(), &ov, &n, TRUE)) {
      failure = "write: " + last_error_text();
    }
    bytes.remove_prefix(n);
  }
  ::CloseHandle(ov.hEvent);
  if (!failure.empty()) return fail(std::move(failure));
  return {};
}

// Each pipe keeps one overlapped read in flight between turns. The buffers
// are declared before the reads: destroyed (cancelled) after them.
struct OutputReads::State {
  std::array<std::array<char, 16384>, 2> chunks;
  PendingRead reads[2];
};

OutputReads::OutputReads() : state_(std::make_unique<State>()) {}
OutputReads::~OutputReads() = default;

Result<void, std::string> OutputReads::next(UniqueFd* const (&ends)[2],
                                            std::string* const (&bufs)[2],
                                            std::chrono::milliseconds left) {
  auto& [chunks, reads] = *state_;
  HANDLE events[2];
  int index[2];
  DWORD count = 0;
  for (int i = 0; i < 2; ++i) {
    if (!*ends[i]) continue;
    if (!reads[i].pending() &&
        !reads[i].start(ends[i]->get(), chunks[static_cast<std::size_t>(i)].data(),
                        chunks[static_cast<std::size_t>(i)].size())) {
      ends[i]->reset();  // the end of the pipe (or a broken one)
      continue;
    }
    events[count] = reads[i].event();
    index[count++] = i;
  }
  if (count == 0) return {};
  const DWORD r = ::WaitForMultipleObjects(count, events, FALSE, static_cast<DWORD>(left.count()));
  if (r == WAIT_TIMEOUT) return {};  // capture()'s deadline check ends the run
  if (r >= WAIT_OBJECT_0 + count) return fail("wait: " + last_error_text());
  const int i = index[r - WAIT_OBJECT_0];
  DWORD n = 0;
  if (reads[i].finish(n, false)) {
    bufs[i]->append(chunks[static_cast<std::size_t>(i)].data(), n);
  } else {
    ends[i]->reset();
  }
  return {};
}

void pause_briefly() {
  ::Sleep(2);
}

}  // namespace devlink::process
