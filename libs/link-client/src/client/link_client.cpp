// Connecting, closing, and the one request/response exchange every unary
// operation runs (and call_raw, with bytes in place of the request's frame).

#include "devlink/client/link_client.hpp"

#include <span>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "answer_error.hpp"
#include "devlink/proto/alpn.hpp"
#include "devlink/proto/frame.hpp"

namespace devlink::client {
namespace {

LinkError prefixed(std::string_view prefix, std::string_view cause, std::error_code code) {
  std::string text;
  text.reserve(prefix.size() + cause.size());
  text.append(prefix).append(cause);
  return LinkError{std::move(text), code};
}

LinkError write_failure(const IoError& e) {
  return prefixed("write request: ", e.text, detail::write_code(e));
}

Awaitable<LinkResult<p2p::BiStream>> open_stream(const p2p::Connection& connection) {
  p2p::P2pResult<p2p::BiStream> opened = co_await connection.open_bi();
  if (!opened) co_return fail(prefixed("open_bi: ", opened.error().text, opened.error().code));
  co_return std::move(opened).value();
}

// The rest of a unary exchange once its request is written: finish the
// sending side, read one response frame, make an error response a LinkError.
Awaitable<LinkResult<proto::Response>> finish_and_answer(p2p::BiStream& stream) {
  IoResult finished = co_await stream.send.finish();
  if (!finished)
    co_return fail(
        prefixed("finish: ", finished.error().text, detail::write_code(finished.error())));

  Result<proto::Response, IoError> response =
      co_await proto::read_frame<proto::Response>(stream.recv);
  if (!response)
    co_return fail(
        prefixed("read response: ", response.error().text, detail::read_code(response.error())));

  if (auto* error = std::get_if<proto::Error>(&*response)) {
    co_return fail(detail::host_answer(std::move(error->message)));
  }
  co_return std::move(response).value();
}

}  // namespace

Awaitable<LinkResult<LinkClient>> LinkClient::connect(p2p::AddressRecord addr,
                                                      std::string_view token) {
  // g++ 12 can destroy temporaries of a co_await expression twice, so every
  // argument below is a named object.
  std::string own_token(token);
  auto connecting = connect_with_cause(std::move(addr), own_token);
  Result<LinkClient, ConnectFailure> connected = co_await std::move(connecting);
  if (!connected) co_return fail(std::move(connected.error().error));
  co_return std::move(connected).value();
}

Awaitable<Result<LinkClient, ConnectFailure>> LinkClient::connect_with_cause(
    p2p::AddressRecord addr, std::string_view token) {
  // Copied before the first suspension: the caller's text need not outlive it.
  std::string own_token(token);
  auto executor = co_await boost::asio::this_coro::executor;

  // g++ 12 can destroy temporaries of a co_await expression twice, so every
  // argument below is a named object.
  p2p::EndpointOptions defaults;
  p2p::P2pResult<p2p::Endpoint> endpoint =
      co_await p2p::Endpoint::bind(executor, std::move(defaults));
  if (!endpoint) {
    co_return fail(ConnectFailure{prefixed(std::string(p2p::kServiceName) + ": ",
                                           endpoint.error().text, endpoint.error().code),
                                  endpoint.error().code});
  }
  // On a failed dial the endpoint is dropped here without an explicit close.
  std::string alpn(proto::kLinkAlpn);
  p2p::P2pResult<p2p::Connection> connection =
      co_await endpoint->dial(std::move(addr), std::move(alpn));
  if (!connection) {
    co_return fail(
        ConnectFailure{prefixed("dial host: ", connection.error().text, connection.error().code),
                       connection.error().code});
  }

  co_return LinkClient(std::move(endpoint).value(), std::move(connection).value(),
                       std::move(own_token));
}

Awaitable<void> LinkClient::close() && {
  // Take ownership first: the caller's object is left empty.
  LinkClient self = std::move(*this);
  if (!self.endpoint_.valid()) co_return;
  self.connection_.close(0, "bye");
  co_await self.endpoint_.close();
}

Awaitable<LinkResult<proto::Response>> LinkClient::call(const proto::Request& request) const {
  LinkResult<p2p::BiStream> opened = co_await open_stream(connection_);
  if (!opened) co_return fail(std::move(opened).error());
  // Both halves are released when the exchange ends, whatever its outcome.
  p2p::BiStream stream = std::move(opened).value();

  IoResult written = co_await proto::write_frame(stream.send, request);
  if (!written) co_return fail(write_failure(written.error()));
  co_return co_await finish_and_answer(stream);
}

Awaitable<LinkResult<proto::Response>> LinkClient::call_raw(std::string_view bytes) const {
  LinkResult<p2p::BiStream> opened = co_await open_stream(connection_);
  if (!opened) co_return fail(std::move(opened).error());
  p2p::BiStream stream = std::move(opened).value();

  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size());
  IoResult written = co_await stream.send.write(view);
  if (!written) co_return fail(write_failure(written.error()));
  co_return co_await finish_and_answer(stream);
}

Awaitable<LinkResult<FollowStream>> LinkClient::digest_follow(std::string_view endpoint) const {
  const proto::Request request = proto::DigestFollow{token_, std::string(endpoint)};
  LinkResult<p2p::BiStream> opened = co_await open_stream(connection_);
  if (!opened) co_return fail(std::move(opened).error());
  p2p::BiStream stream = std::move(opened).value();

  IoResult written = co_await proto::write_frame(stream.send, request);
  if (!written) co_return fail(write_failure(written.error()));
  co_return FollowStream(std::move(stream.send), std::move(stream.recv));
}

}  // namespace devlink::client
