/*
 * Adds SIGTERM and SIGINT to the caller's set; stopped_cleanly does nothing here.
 */
#include <signal.h>

#include "devlink/process/stop_signals.hpp"

namespace devlink::process {

void add_stop_signals(boost::asio::signal_set& signals) {
  signals.add(SIGTERM);
  signals.add(SIGINT);
}

void stopped_cleanly() {}

}  // namespace devlink::process
