#include "dns_exchange.hpp"

#include <array>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "dns_message.hpp"

namespace devlink::p2p::detail::dns {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Answer = Result<std::vector<std::uint8_t>, ExchangeFailure>;

namespace {

constexpr auto kFirstResend = std::chrono::milliseconds(250);
// A UDP answer may be as large as a datagram; a TCP one as its 2-byte length says.
constexpr std::size_t kMaxMessage = 65535;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

ExchangeFailure no_answer(std::chrono::milliseconds limit) {
  return {ExchangeFailure::Kind::no_answer,
          "no answer within " + std::to_string(limit.count()) + " ms"};
}

bool refused(const boost::system::error_code& ec) {
  // Windows reports the ICMP message on a connected UDP socket as a reset.
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset;
}

ExchangeFailure socket_failure(std::string_view what, const boost::system::error_code& ec) {
  if (refused(ec))
    return {ExchangeFailure::Kind::unreachable, "unreachable (nothing listens there)"};
  return {ExchangeFailure::Kind::network, std::string(what) + ": " + ec.message()};
}

// Whether `answer` answers `request`: a response with the same id and the
// same question (or zone, for an update).
enum class Match { no, yes, truncated };

Match matches(const Message& request, std::span<const std::uint8_t> bytes) {
  auto parsed = parse_message(bytes);
  const auto& answer = parsed.message;
  if (!answer || !answer->header.qr || answer->header.id != request.header.id ||
      answer->header.opcode != request.header.opcode) {
    return Match::no;
  }
  // A truncated answer may carry no question at all.
  if (answer->header.tc) return Match::truncated;
  if (answer->questions.size() != request.questions.size()) return Match::no;
  for (std::size_t i = 0; i < request.questions.size(); ++i) {
    const auto& a = answer->questions[i];
    const auto& q = request.questions[i];
    if (a.type != q.type || a.klass != q.klass || !equal_names(a.name, q.name)) return Match::no;
  }
  return Match::yes;
}

Awaitable<Answer> over_tcp(SocketAddress server, const std::vector<std::uint8_t>& request,
                           const Message& parsed) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  auto [connect_error] =
      co_await socket.async_connect({server.address(), server.port()}, use_tuple);
  if (connect_error) co_return fail(socket_failure("tcp", connect_error));
  std::vector<std::uint8_t> framed(2 + request.size());
  framed[0] = static_cast<std::uint8_t>(request.size() >> 8);
  framed[1] = static_cast<std::uint8_t>(request.size());
  std::copy(request.begin(), request.end(), framed.begin() + 2);
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(framed), use_tuple);
  if (write_error) co_return fail(socket_failure("tcp", write_error));
  // Answers to other requests cannot come on this connection, but a server
  // may send something else first; a few tries, then give up.
  for (int tries = 0; tries < 4; ++tries) {
    std::array<std::uint8_t, 2> length{};
    auto [head_error, head] = co_await asio::async_read(socket, asio::buffer(length), use_tuple);
    if (head_error) co_return fail(socket_failure("tcp", head_error));
    std::vector<std::uint8_t> answer(std::size_t{length[0]} << 8 | length[1]);
    auto [body_error, body] = co_await asio::async_read(socket, asio::buffer(answer), use_tuple);
    if (body_error) co_return fail(socket_failure("tcp", body_error));
    if (matches(parsed, answer) == Match::yes) co_return answer;
  }
  co_return fail(ExchangeFailure{ExchangeFailure::Kind::network, "tcp: no matching answer"});
}

// Over UDP until an answer matches; `truncated` is set when it must go on
// over TCP.
Awaitable<Answer> over_udp(SocketAddress server, const std::vector<std::uint8_t>& request,
                           const Message& parsed, bool& truncated) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(server.protocol(), ec);
  if (!ec) socket.connect(server, ec);
  if (ec) co_return fail(socket_failure("udp", ec));
  std::vector<std::uint8_t> buffer(kMaxMessage);
  asio::steady_timer resend(executor);
  auto interval = kFirstResend;
  // Runs until the caller's deadline cancels it.
  for (;;) {
    auto [send_error, sent] = co_await socket.async_send(asio::buffer(request), use_tuple);
    if (send_error) co_return fail(socket_failure("udp", send_error));
    resend.expires_after(interval);
    interval *= 2;
    for (;;) {
      auto either = co_await (socket.async_receive(asio::buffer(buffer), use_tuple) ||
                              resend.async_wait(use_tuple));
      if (either.index() == 1) break;  // time to send again
      auto [receive_error, size] = std::get<0>(either);
      if (receive_error) co_return fail(socket_failure("udp", receive_error));
      auto answer = std::span<const std::uint8_t>(buffer.data(), size);
      switch (matches(parsed, answer)) {
        case Match::yes:
          co_return std::vector<std::uint8_t>(answer.begin(), answer.end());
        case Match::truncated:
          truncated = true;
          co_return std::vector<std::uint8_t>{};
        case Match::no:
          break;  // someone else's datagram, or garbage: keep waiting
      }
    }
  }
}

}  // namespace

std::uint16_t random_id() {
  std::uint16_t id = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &id, sizeof id);
  return id;
}

Awaitable<Answer> exchange(asio::any_io_executor executor, SocketAddress server,
                           std::vector<std::uint8_t> request, std::chrono::milliseconds limit) {
  auto parsed = parse_message(request).message;
  if (!parsed) {
    co_return fail(ExchangeFailure{ExchangeFailure::Kind::network, "request does not parse"});
  }
  asio::steady_timer deadline(executor, limit);
  bool truncated = false;
  auto udp =
      co_await (over_udp(server, request, *parsed, truncated) || deadline.async_wait(use_tuple));
  if (udp.index() == 1) co_return fail(no_answer(limit));
  Answer answer = std::move(std::get<0>(udp));
  if (!answer || !truncated) co_return answer;
  auto tcp = co_await (over_tcp(server, request, *parsed) || deadline.async_wait(use_tuple));
  if (tcp.index() == 1) co_return fail(no_answer(limit));
  co_return std::move(std::get<0>(tcp));
}

}  // namespace devlink::p2p::detail::dns
