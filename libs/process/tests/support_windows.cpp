#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <filesystem>

#include "support.hpp"

namespace devlink::process::test {

std::string test_child_path() {
  wchar_t path[32768];
  const DWORD n = ::GetModuleFileNameW(nullptr, path, 32768);
  path[n] = L'\0';
  return (std::filesystem::path(path).parent_path() / "devlink_process_test_child.exe").string();
}

namespace {

// When process `h` was created, in FILETIME units; 0 if unknown.
unsigned long long created(HANDLE h) {
  FILETIME creation{}, exit{}, kernel{}, user{};
  if (!::GetProcessTimes(h, &creation, &exit, &kernel, &user)) return 0;
  return (static_cast<unsigned long long>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
}

}  // namespace

bool no_children_left() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  const DWORD self = ::GetCurrentProcessId();
  const auto self_created = created(::GetCurrentProcess());
  bool none = true;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more && none;
       more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID != self) continue;
    HANDLE h =
        ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (h == nullptr) continue;
    // A process id is reused: one created before this process names an
    // earlier parent that had this id. A child counts while it still runs.
    none = created(h) < self_created || ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    ::CloseHandle(h);
  }
  ::CloseHandle(snapshot);
  return none;
}

bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return true;  // no such process any more
  const bool ended = ::WaitForSingleObject(h, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return ended;
}

void kill_only(pid_t pid) {
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return;
  ::TerminateProcess(h, 9);
  ::CloseHandle(h);
}

void set_env(const std::string& name, const std::string& value) {
  ::SetEnvironmentVariableA(name.c_str(), value.c_str());
}

}  // namespace devlink::process::test
