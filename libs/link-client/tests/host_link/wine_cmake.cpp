// wine-cmake: the check's build tool when the check runs under wine. A Windows
// program that runs the Linux cmake with the same arguments, in the Linux
// form of the current folder, cross-compiling for Windows (the toolchain file
// both are fixed at build time), waits for it and ends with its exit status.
//
// Wine on its own starts a Linux program from a Windows one but neither waits
// for it nor reports its exit status; ntdll's wine-only __wine_unix_spawnvp
// does both. On Windows itself the check's build tool is cmake.exe.

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "devlink/process/program.hpp"

namespace {

using SpawnFn = LONG(CDECL*)(char* const argv[], int wait);
using UnixNameFn = char*(CDECL*)(const WCHAR* dos_name);

template <typename Fn>
Fn wine_function(const char* module, const char* name) {
  const HMODULE m = ::GetModuleHandleA(module);
  return m == nullptr ? nullptr
                      : reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(m, name)));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = devlink::process::start_program(argc, argv);
  const auto spawn = wine_function<SpawnFn>("ntdll.dll", "__wine_unix_spawnvp");
  const auto unix_name = wine_function<UnixNameFn>("kernel32.dll", "wine_get_unix_file_name");
  if (spawn == nullptr || unix_name == nullptr) {
    std::fputs("wine-cmake: runs under wine only\n", stderr);
    return 127;
  }
  std::vector<wchar_t> cwd(::GetCurrentDirectoryW(0, nullptr) + 1);
  ::GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data());
  char* unix_cwd = unix_name(cwd.data());
  if (unix_cwd == nullptr) {
    std::fputs("wine-cmake: the current folder has no Linux name\n", stderr);
    return 127;
  }
  std::vector<std::string> command = {
      DEVLINK_UNIX_CMAKE, "-E", "env",   "CMAKE_TOOLCHAIN_FILE=" DEVLINK_WINDOWS_TOOLCHAIN,
      DEVLINK_UNIX_CMAKE, "-E", "chdir", unix_cwd,
      DEVLINK_UNIX_CMAKE};
  ::HeapFree(::GetProcessHeap(), 0, unix_cwd);
  command.insert(command.end(), args.begin() + (args.empty() ? 0 : 1), args.end());
  std::vector<char*> pointers;
  for (std::string& part : command) pointers.push_back(part.data());
  pointers.push_back(nullptr);
  std::fflush(nullptr);
  return static_cast<int>(spawn(pointers.data(), 1));
}
