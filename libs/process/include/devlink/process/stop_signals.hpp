#pragma once
// The requests that stop a running program cleanly (Ctrl-C and its kin), as
// signals an Asio signal_set waits for. One implementation per system:
//  - POSIX (stop_signals_posix.cpp): SIGTERM and SIGINT;
//  - Windows (stop_signals_windows.cpp): the console's control events. Ctrl+C
//    arrives as SIGINT and Ctrl+Break as SIGBREAK; the console being closed,
//    the user logging off and the system shutting down arrive as SIGTERM.
//    For those three Windows ends the process as soon as the handler
//    returns, so the handler waits (at most 4 s, within the 5 s Windows
//    grants) until the program calls stopped_cleanly().

#include <boost/asio/signal_set.hpp>

namespace devlink::process {

// Adds the stop requests to `signals`, which waits for them from now on (one
// that comes before the wait is kept). Call once.
void add_stop_signals(boost::asio::signal_set& signals);

// The program has stopped cleanly and may now be ended.
void stopped_cleanly();

}  // namespace devlink::process
