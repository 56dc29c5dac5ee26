// kiv-link: a command-line phone for a running kiv-mobile-host.
//
// Exit status: 0 success, 1 a failed request or link, 2 a bad command line.

#include <cstddef>
#include <exception>
#include <iterator>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "command_line.hpp"
#include "commands/commands.hpp"
#include "devlink/process/program.hpp"
#include "devlink/process/stop_signals.hpp"

namespace {

using namespace kiv_link;

// The command of each Command that runs on a link, in the order of its
// enumerators (Pair and Lookup open none of their own).
constexpr LinkCommand kOnLink[] = {nullptr,  ping,   list,  send, history,
                                   snapshot, follow, drain, watch};
static_assert(std::size(kOnLink) == static_cast<std::size_t>(Command::Watch) + 1);

Awaitable<int> run(Context context) {
  if (context.invocation.command == Command::Pair) return pair(std::move(context));
  if (context.invocation.command == Command::Lookup) return lookup(std::move(context));
  const LinkCommand command = kOnLink[static_cast<std::size_t>(context.invocation.command)];
  return run_on_link(command, std::move(context));
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments as UTF-8 and standard streams that pass bytes unchanged, on
  // every system.
  const std::vector<std::string> args = devlink::process::start_program(argc, argv);
  Parsed parsed = parse_command_line(args);
  if (auto* answered = std::get_if<ExitStatus>(&parsed)) return *answered;
  Invocation invocation = std::get<Invocation>(std::move(parsed));
  const Printer printer(invocation.json);

  // One thread runs the link and every wait; the command's status ends it.
  boost::asio::io_context io;
  int status = kFailed;
  boost::asio::co_spawn(io, run(Context{std::move(invocation), printer}),
                        [&status](std::exception_ptr error, int result) {
                          if (error) {
                            print_error("internal error: the command ended by an exception");
                            return;
                          }
                          status = result;
                        });
  io.run();
  // A console being closed (Windows) waits for this before the process ends.
  devlink::process::stopped_cleanly();
  return status;
}
