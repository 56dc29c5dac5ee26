#pragma once
// One awaiting caller of an operation that completes on the endpoint's strand.
//
// start_op() is the bridge between a caller on any executor and the strand:
// it erases the caller's completion handler into an Op, dispatches `start(op)`
// to the strand, and wires the caller's cancellation slot so that a cancellation
// (from any thread) is turned into op->cancel() on the strand. Whoever
// finishes the operation calls op->complete(result) on the strand; the result
// is then posted to the caller's own executor, never run inline, so no user
// code ever runs inside the service's state machine.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "devlink/byte_stream.hpp"
#include "devlink/p2p/service.hpp"

namespace devlink::p2p::detail {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

// A stream operation's failure: the layer's code and text as an IoError.
inline IoResult io_fail(P2pError error, std::size_t transferred = 0) {
  return fail(IoError{IoErrorKind::Other, std::move(error.text), transferred, error.code});
}
inline IoResult io_fail(errc code, std::size_t transferred = 0) {
  return io_fail(p2p_error(code), transferred);
}

template <class R>
R cancelled_result();
template <>
inline IoResult cancelled_result<IoResult>() {
  return io_fail(errc::operation_cancelled);
}
template <class R>
requires std::is_same_v<typename R::error_type, P2pError> R cancelled_result() {
  return fail(p2p_error(errc::operation_cancelled));
}

template <class R>
class Op {
 public:
  using Handler = asio::any_completion_handler<void(R)>;

  Op(Handler handler, asio::any_io_executor fallback)
      : handler_(std::move(handler)), fallback_(std::move(fallback)) {}

  bool done() const { return !handler_.has_value(); }

  // Strand only. Later calls are ignored.
  void complete(R result) {
    if (!handler_) return;
    Handler handler = std::move(*handler_);
    handler_.reset();
    on_cancel = nullptr;
    // Runs on a fresh turn of the service's context, then on the caller's
    // own executor (dispatch through the handler's associated executor).
    // Posted ahead of the connection's send pass for this turn, so an
    // operation the caller starts at once still shares its packets.
    asio::post(fallback_, asio::append(std::move(handler), std::move(result)));
  }

  // Strand only: runs the owner's cancel action, then completes as cancelled.
  void cancel() {
    if (!handler_) return;
    if (on_cancel) {
      auto action = std::move(on_cancel);
      on_cancel = nullptr;
      action();
    }
    complete(cancelled_result<R>());
  }

  // Optional strand-side action for a cancellation (e.g. abandon a dial).
  std::function<void()> on_cancel;

 private:
  std::optional<Handler> handler_;
  asio::any_io_executor fallback_;
};

template <class R>
using OpPtr = std::shared_ptr<Op<R>>;

// `start` is called on the strand with the OpPtr<R>; it must complete the op or
// store it where the operation's progress will find it.
template <class R, class Start>
asio::awaitable<R> start_op(const Strand& strand, Start start) {
  auto init = [strand](auto handler, Start start) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto op = std::make_shared<Op<R>>(std::move(handler), strand.get_inner_executor());
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Op<R>>(op), strand](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        asio::post(strand, [weak] {
          if (auto o = weak.lock()) o->cancel();
        });
      });
    }
    // A caller already on the strand's context starts the operation inline
    // (when the strand is free) instead of queueing a turn for it; its
    // completion is still posted, never run inline.
    asio::dispatch(strand, [op = std::move(op), start = std::move(start)]() mutable { start(op); });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(init, asio::use_awaitable,
                                                                      std::move(start));
}

}  // namespace devlink::p2p::detail
