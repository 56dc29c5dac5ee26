#include "requests/follow.hpp"

#include <memory>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "devlink/process/child.hpp"
#include "devlink/proto/frame.hpp"
#include "devlink/utf8.hpp"
#include "kiv/pipe_lines.hpp"
#include "support/log.hpp"
#include "support/offload.hpp"

namespace kiv_host {

namespace asio = boost::asio;
namespace proto = devlink::proto;
using namespace asio::experimental::awaitable_operators;
using devlink::IoErrorKind;

namespace {

enum class PumpEnd { ChildDone, TooLong, PeerGone };

// The helpers below take references: their caller awaits them directly and
// owns what they refer to.
//
// Forwards each line of the follow child's output as one DigestDelta frame.
// Ends with the child's output, or when a frame cannot be sent; in both cases
// the child is killed with what it started, so its other pipe ends too.
devlink::Awaitable<PumpEnd> pump_deltas(const std::shared_ptr<PipeLines>& out,
                                        ResponseWriter& writer, devlink::process::Child& child,
                                        std::size_t& sent) {
  PumpEnd end = PumpEnd::ChildDone;
  for (;;) {
    LineRead r = co_await out->next();
    if (r.status == LineStatus::End) break;
    if (r.status == LineStatus::TooLong) {
      end = PumpEnd::TooLong;
      break;
    }
    if (r.line.empty()) continue;
    const proto::Response delta = proto::DigestDelta{devlink::utf8::to_valid_lossy(r.line)};
    devlink::IoResult w = co_await writer.write(delta);
    if (!w) {
      end = w.error().kind == IoErrorKind::InvalidData ? PumpEnd::TooLong : PumpEnd::PeerGone;
      break;
    }
    ++sent;
  }
  child.kill();  // the child is not reaped before this coroutine ends
  co_return end;
}

}  // namespace

devlink::Awaitable<void> serve_follow(const proto::DigestFollow& request, ResponseWriter& writer,
                                      const RequestContext& ctx) {
  const std::string& peer = writer.peer();
  const FollowSlot slot = writer.take_follow_slot();
  if (!slot) {
    log_warn(peer + ": follow refused, " + std::to_string(writer.follow_limit()) + " already open");
    const proto::Response refused =
        proto::Error{"digest-follow: too many follows on this connection (limit " +
                     std::to_string(writer.follow_limit()) + ")"};
    co_await writer.respond(refused);
    co_return;
  }
  auto args = kiv_args::digest_follow(request.endpoint);
  if (auto unfit = KivProgram::unpassable(args)) {
    const proto::Response refused = proto::Error{"digest-follow: " + *unfit};
    co_await writer.respond(refused);
    co_return;
  }
  // A fork can take a while on a loaded machine: it runs on the pool, never
  // on the thread that answers pings.
  auto start = [options = ctx.kiv.long_running(std::move(args))] {
    return devlink::process::launch(options);
  };
  auto started = co_await offload(ctx.pool, std::move(start));
  if (!started) {
    log_error("digest-follow: " + started.error());
    const proto::Response failed =
        proto::Error{"digest-follow: cannot start the controlled program"};
    co_await writer.respond(failed);
    co_return;
  }
  devlink::process::Child child = std::move(started).value();
  log_info(peer + ": following \"" + request.endpoint + "\" (pid " + std::to_string(child.pid()) +
           ")");
  const auto ex = co_await asio::this_coro::executor;
  auto out = std::make_shared<PipeLines>(ex, std::move(child.out), proto::kMaxFrameLen);
  auto err = std::make_shared<PipeLines>(ex, std::move(child.err), 64 * 1024);
  auto last = std::make_shared<std::string>();
  std::size_t sent = 0;

  std::string name = "digest-follow";
  auto ended = co_await (
      (pump_deltas(out, writer, child, sent) && forward_child_stderr(err, std::move(name), last)) ||
      writer.follower_gone());

  // Whichever side ended it, the child goes now, and is reaped off this thread.
  child.kill();
  auto reap = [c = std::move(child)]() mutable { return c.wait(); };
  const devlink::process::ExitStatus status = co_await offload(ctx.pool, std::move(reap));
  if (ended.index() == 1) {
    const bool by_host = std::get<1>(ended) == FollowerEnd::Host;
    log_info(peer + ": follow of \"" + request.endpoint + "\" ended by " +
             (by_host ? "the host (its link closed)" : "the peer") + " after " +
             std::to_string(sent) + " delta(s)");
    co_return;
  }
  switch (std::get<0>(ended)) {
    case PumpEnd::PeerGone:
      log_info(peer + ": follow of \"" + request.endpoint + "\" ended: the peer stopped reading");
      co_return;
    case PumpEnd::TooLong: {
      log_warn(peer + ": follow of \"" + request.endpoint + "\": a delta too large for a frame");
      const proto::Response too_large = proto::Error{"digest-follow: delta too large"};
      co_await writer.respond(too_large);
      co_return;
    }
    case PumpEnd::ChildDone:
      break;
  }
  if (sent == 0 && !status.success()) {
    const std::string reason = last->empty() ? status.text() : *last;
    const proto::Response failed = proto::Error{"digest-follow: " + reason};
    co_await writer.respond(failed);
    co_return;
  }
  // The controlled program ended the follow: the stream ends cleanly.
  co_await writer.finish();
  log_info(peer + ": follow of \"" + request.endpoint + "\" ended by the controlled program (" +
           status.text() + ")");
}

}  // namespace kiv_host
