/*
 * Registers SIGTERM and SIGINT as stop requests; a clean stop needs no further step here.
 */
#include <signal.h>

#include "stop_signals.hpp"

namespace kiv_host {

void add_stop_signals(boost::asio::signal_set& signals) {
  signals.add(SIGTERM);
  signals.add(SIGINT);
}

void stopped_cleanly() {}

}  // namespace kiv_host
