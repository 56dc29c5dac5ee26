// The child the process tests start: a small program of our own, so the same
// tests run on every system without a shell. Each argument is one step, run
// in order:
//   out:TEXT err:TEXT        write TEXT to standard output / error
//   zeros-out:N zeros-err:N  write N zero bytes
//   env:NAME                 write the variable's value (or <unset>) and a line feed
//   cwd                      write the current folder and a line feed
//   echo-in                  read standard input to its end, then write it all
//                            to standard output
//   sleep:MS                 sleep
//   close-outputs            close standard output and error
//   exit:N                   exit with N
//   spawn-sleeper            start a copy of this program that sleeps 30 s,
//                            straight through the system (no job, no group of
//                            its own), and write its process id and a line feed
//   launch-sleeper           the same through devlink::process::launch, kept
//                            until this program ends
//   handle:N                 (Windows) write "open" or "closed" for handle value N
//   args                     write every later argument, each ended by a NUL
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devlink/process/child.hpp"
#include "devlink/process/program.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;
#endif

namespace {

void write(std::FILE* to, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

#ifdef _WIN32
std::string narrow(const wchar_t* text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  if (size > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

std::string self_path() {
  wchar_t path[32768];
  const DWORD n = ::GetModuleFileNameW(nullptr, path, 32768);
  path[n] = L'\0';
  return narrow(path);
}

std::optional<long long> spawn_sleeper() {
  std::wstring line = L"\"";
  wchar_t path[32768];
  const DWORD n = ::GetModuleFileNameW(nullptr, path, 32768);
  path[n] = L'\0';
  line += path;
  line += L"\" sleep:30000";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(path, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info)) {
    return std::nullopt;
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return info.dwProcessId;
}
#else
std::string self_path() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

std::optional<long long> spawn_sleeper() {
  const std::string path = self_path();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  std::string step = "sleep:30000";
  char* argv[] = {const_cast<char*>(path.c_str()), step.data(), nullptr};
  pid_t pid = 0;
  const int r = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) return std::nullopt;
  return pid;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = devlink::process::start_program(argc, argv);
  std::vector<devlink::process::Child> kept;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& step = args[i];
    const auto colon = step.find(':');
    const std::string verb = step.substr(0, colon);
    const std::string value = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (verb == "out") {
      write(stdout, value);
    } else if (verb == "err") {
      write(stderr, value);
    } else if (verb == "zeros-out" || verb == "zeros-err") {
      write(verb == "zeros-out" ? stdout : stderr, std::string(std::stoul(value), '\0'));
    } else if (verb == "env") {
      const char* v = std::getenv(value.c_str());
      write(stdout, (v != nullptr ? std::string(v) : "<unset>") + "\n");
    } else if (verb == "cwd") {
      write(stdout, std::filesystem::current_path().string() + "\n");
    } else if (verb == "echo-in") {
      std::string input;
      char buffer[4096];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) {
        input.append(buffer, n);
      }
      write(stdout, input);
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(value)));
    } else if (verb == "close-outputs") {
      std::fclose(stdout);
      std::fclose(stderr);
    } else if (verb == "exit") {
      return std::stoi(value);
    } else if (verb == "spawn-sleeper") {
      const auto pid = spawn_sleeper();
      if (!pid) return 120;
      write(stdout, std::to_string(*pid) + "\n");
    } else if (verb == "launch-sleeper") {
      devlink::process::LaunchOptions o;
      o.program = self_path();
      o.args = {"sleep:30000"};
      o.out = o.err = devlink::process::Stdio::Null;
      auto started = devlink::process::launch(o);
      if (!started) return 121;
      write(stdout, std::to_string(started->pid()) + "\n");
      kept.push_back(std::move(started).value());
#ifdef _WIN32
    } else if (verb == "handle") {
      DWORD flags = 0;
      const auto h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(value)));
      write(stdout, ::GetHandleInformation(h, &flags) ? "open\n" : "closed\n");
#endif
    } else if (verb == "args") {
      for (std::size_t j = i + 1; j < args.size(); ++j) {
        write(stdout, args[j]);
        write(stdout, std::string(1, '\0'));
      }
      return 0;
    } else {
      write(stderr, "unknown step: " + step + "\n");
      return 125;
    }
  }
  return 0;
}
