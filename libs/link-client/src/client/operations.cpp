// The typed operations: each builds one request with the client's token, runs
// one exchange and accepts exactly one kind of response.

#include <variant>

#include "devlink/client/link_client.hpp"
#include "devlink/proto/render.hpp"

namespace devlink::client {
namespace {

// The response if it is of the accepted kind, else "unexpected response: "
// followed by the rendering of what came.
template <class Expected>
LinkResult<Expected> accept(LinkResult<proto::Response> response) {
  // An error from the exchange passes through unchanged; the error built below is for a response
  // that did arrive but holds another alternative of the variant.
  if (!response) return fail(std::move(response).error());
  // get_if gives null for another alternative instead of throwing, and leaves the response intact
  // for the rendering below.
  if (auto* wanted = std::get_if<Expected>(&*response)) return std::move(*wanted);
  return fail(
      LinkError{"unexpected response: " + proto::render(*response), link_errc::unexpected_answer});
}

}  // namespace

Awaitable<LinkResult<PairInfo>> LinkClient::pair(std::string_view device) const {
  // The request owns copies of the token and the device name. As a local it lives in the coroutine
  // frame across the co_await, so the characters behind the view must last only until this line
  // has run.
  const proto::Request request = proto::Pair{token_, std::string(device)};
  LinkResult<proto::Response> response = co_await call(request);
  auto paired = accept<proto::Paired>(std::move(response));
  if (!paired) co_return fail(std::move(paired).error());
  co_return PairInfo{std::move(paired->endpoint), std::move(paired->host_version)};
}

Awaitable<LinkResult<void>> LinkClient::ping() const {
  const proto::Request request = proto::Ping{token_};
  LinkResult<proto::Response> response = co_await call(request);
  auto pong = accept<proto::Pong>(std::move(response));
  if (!pong) co_return fail(std::move(pong).error());
  // Nothing is read from the Pong: its arrival is the whole answer, so success is an empty result.
  co_return LinkResult<void>{};
}

Awaitable<LinkResult<std::string>> LinkClient::list_endpoints() const {
  const proto::Request request = proto::ListEndpoints{token_};
  LinkResult<proto::Response> response = co_await call(request);
  auto endpoints = accept<proto::Endpoints>(std::move(response));
  if (!endpoints) co_return fail(std::move(endpoints).error());
  // The JSON text is handed on unparsed, so a malformed one is not noticed here.
  co_return std::move(endpoints->json);
}

// An ok result means only that a SendResult came back. Its success value travels inside the
// receipt, so a caller has to look there too and not stop at testing the LinkResult.
Awaitable<LinkResult<SendReceipt>> LinkClient::send(std::string_view target, std::string_view from,
                                                    std::string_view json_payload,
                                                    std::string_view body) const {
  // The four texts after the token are all strings, so swapping two of them would still compile;
  // their order must follow the fields of proto::Send. The payload is not checked to be JSON.
  const proto::Request request = proto::Send{token_, std::string(target), std::string(from),
                                             std::string(json_payload), std::string(body)};
  LinkResult<proto::Response> response = co_await call(request);
  auto result = accept<proto::SendResult>(std::move(response));
  if (!result) co_return fail(std::move(result).error());
  co_return SendReceipt{std::move(result->outcome), result->success};
}

Awaitable<LinkResult<std::string>> LinkClient::digest_snapshot(
    std::string_view endpoint, std::optional<std::uint64_t> after) const {
  // An absent after is passed on as absent, not turned into 0, so the two stay distinct in the
  // request.
  const proto::Request request = proto::DigestSnapshot{token_, std::string(endpoint), after};
  LinkResult<proto::Response> response = co_await call(request);
  auto digest = accept<proto::Digest>(std::move(response));
  if (!digest) co_return fail(std::move(digest).error());
  co_return std::move(digest->json);
}

Awaitable<LinkResult<std::vector<proto::HistoryEntry>>> LinkClient::history_fetch(
    std::string_view endpoint, std::uint32_t limit) const {
  // The limit goes out as given; zero gets no special treatment here.
  const proto::Request request = proto::HistoryFetch{token_, std::string(endpoint), limit};
  LinkResult<proto::Response> response = co_await call(request);
  auto history = accept<proto::History>(std::move(response));
  if (!history) co_return fail(std::move(history).error());
  co_return std::move(history->entries);
}

Awaitable<LinkResult<std::vector<proto::EndpointHistory>>> LinkClient::history_fetch_all(
    std::uint32_t limit) const {
  const proto::Request request = proto::HistoryFetchAll{token_, limit};
  LinkResult<proto::Response> response = co_await call(request);
  auto all = accept<proto::AllHistory>(std::move(response));
  if (!all) co_return fail(std::move(all).error());
  co_return std::move(all->endpoints);
}

Awaitable<LinkResult<std::vector<proto::SpoolEntry>>> LinkClient::spool_drain(
    std::string_view device) const {
  const proto::Request request = proto::SpoolDrain{token_, std::string(device)};
  LinkResult<proto::Response> response = co_await call(request);
  auto drained = accept<proto::Drained>(std::move(response));
  if (!drained) co_return fail(std::move(drained).error());
  // An empty list is returned as a success like any other, not as an error.
  co_return std::move(drained->entries);
}

}  // namespace devlink::client
