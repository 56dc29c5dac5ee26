// kiv-mobile-host: pairs phones with the gateway and serves them the device
// link. See host/README.md.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "commands.hpp"
#include "log.hpp"

int main(int argc, char** argv) {
  // Descriptors 0-2 must exist, or the first files and pipes opened would
  // take their numbers and be mistaken for standard streams (by our log, and
  // by the children that get them as 0-2).
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return 1;
  }
  // State files are private; children get the umask we were started with.
  const mode_t inherited = ::umask(077);
  kiv_host::set_child_umask(inherited);
  // A vanished reader of our stderr must not kill the host.
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  auto cmd = kiv_host::parse_command_line(args);
  if (!cmd) {
    kiv_host::log_error(cmd.error());
    std::fputs(kiv_host::usage().c_str(), stderr);
    return 2;
  }
  switch (cmd->command) {
    case kiv_host::CommandLine::Command::Help:
      std::fputs(kiv_host::usage().c_str(), stdout);
      return 0;
    case kiv_host::CommandLine::Command::PairCode:
      return kiv_host::pair_code(*cmd);
    case kiv_host::CommandLine::Command::Run:
      return kiv_host::run_host(*cmd);
  }
  return 2;
}
