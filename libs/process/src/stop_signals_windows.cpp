#include <windows.h>

#include <csignal>

#include "devlink/process/stop_signals.hpp"

namespace devlink::process {

namespace {

// Set by stopped_cleanly(); the control handler waits on it. Lives as long
// as the process.
HANDLE stopped_event() {
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

// Runs on a thread of its own that Windows starts for each event. Every
// event becomes a signal of the C runtime, which the signal_set receives.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      std::raise(SIGINT);
      return TRUE;
    case CTRL_BREAK_EVENT:
      std::raise(SIGBREAK);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      std::raise(SIGTERM);
      ::WaitForSingleObject(stopped_event(), 4000);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void add_stop_signals(boost::asio::signal_set& signals) {
  stopped_event();
  // The C runtime's handlers, which the events are turned into, first.
  signals.add(SIGTERM);
  signals.add(SIGINT);
  signals.add(SIGBREAK);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void stopped_cleanly() {
  ::SetEvent(stopped_event());
}

}  // namespace devlink::process
