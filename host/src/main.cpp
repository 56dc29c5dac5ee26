// kiv-mobile-host: pairs phones with the gateway and serves them the device
// link. See host/README.md.

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#endif

#include <cstdio>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/pair_code.hpp"
#include "cli/run_host.hpp"
#include "devlink/process/child.hpp"
#include "devlink/process/program.hpp"
#include "support/log.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> argv_utf8 = devlink::process::start_program(argc, argv);
#ifndef _WIN32
  // Descriptors 0-2 must exist, or the first files and pipes opened would
  // take their numbers and be mistaken for standard streams (by our log, and
  // by the children that get them as 0-2).
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
      return 1;
  }
  // State files are private; children get the umask we were started with.
  const mode_t inherited = ::umask(077);
  devlink::process::set_child_umask(inherited);
  // A vanished reader of our stderr must not kill the host.
  ::signal(SIGPIPE, SIG_IGN);
#endif
  // On Windows the key and the database get their access from the state
  // directory's access list (devlink/private_files.hpp), and there is no SIGPIPE.

  std::vector<std::string> args;
  if (!argv_utf8.empty()) args.assign(argv_utf8.begin() + 1, argv_utf8.end());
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
