#pragma once
// Keeps the controlled program's `watch-events` running while the host serves
// and spools every event it prints: each line is stored durably in the spool
// before the next one is read. A watcher that stops is started again after a
// pause; one that keeps failing right after its start is given up on.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "devlink/byte_stream.hpp"
#include "kiv/kiv_program.hpp"
#include "state/state_store.hpp"

namespace kiv_host {

class EventWatcher : public std::enable_shared_from_this<EventWatcher> {
 public:
  // All references must outlive the watcher's run.
  EventWatcher(boost::asio::any_io_executor ex, const KivProgram& kiv, StateStore& store,
               boost::asio::thread_pool& pool)
      : ex_(std::move(ex)), kiv_(kiv), store_(store), pool_(pool) {}

  // Starts the loop on the executor (which must be run by one thread).
  void start();
  // Stops the child and the loop; call on the executor's thread.
  void stop();

 private:
  devlink::Awaitable<void> run();
  devlink::Awaitable<void> watch_once();

  boost::asio::any_io_executor ex_;
  const KivProgram& kiv_;
  StateStore& store_;
  boost::asio::thread_pool& pool_;
  bool stopping_ = false;
  devlink::process::Child* running_ = nullptr;  // the current child, while one runs
};

}  // namespace kiv_host
