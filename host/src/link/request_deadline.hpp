#pragma once
// A request's time limit, kept without a second coroutine per stream: the
// limit's timer cancels the read in progress through the cancellation slot
// the stream's coroutine was spawned with, and a read that would start after
// the limit fails at once (the limit may pass between a read's completion
// and the coroutine's resumption).
//
// Ownership: shared by the stream's coroutine, its completion handler (so the
// signal outlives the coroutine that the signal's slot is connected to) and
// the timer's wait.

#include <memory>
#include <span>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "devlink/byte_stream.hpp"
#include "devlink/p2p/recv_stream.hpp"

namespace kiv_host {

struct RequestDeadline {
  boost::asio::cancellation_signal signal;
  bool reading = true;  // cleared once the request is read (or not)
  bool passed = false;  // the limit came while the request was read

  // Starts `timer` (already set to the limit); when it fires while the
  // request is read, the read in progress ends as cancelled.
  static void arm(boost::asio::steady_timer& timer, std::shared_ptr<RequestDeadline> deadline) {
    timer.async_wait([deadline = std::move(deadline)](boost::system::error_code ec) {
      if (ec || !deadline->reading) return;
      deadline->passed = true;
      deadline->signal.emit(boost::asio::cancellation_type::terminal);
    });
  }
};

// Reads the request through `recv` until the deadline passes.
struct DeadlineReader {
  devlink::p2p::RecvStream& recv;
  const RequestDeadline& deadline;

  devlink::Awaitable<devlink::IoResult> read_exact(std::span<std::uint8_t> buffer) {
    if (deadline.passed)
      co_return devlink::fail(devlink::IoError{devlink::IoErrorKind::Other, "request time limit"});
    auto reading = recv.read_exact(buffer);
    co_return co_await std::move(reading);
  }
};

}  // namespace kiv_host
