#pragma once
// The client side of the device link: one QUIC connection to the host, one
// fresh bidirectional stream per request, typed operations on top.
//
// Every failure is a LinkError whose text callers compare and whose code
// they decide by (a p2p errc code where the endpoint layer gave one):
//   "p2p: " + cause             binding the local endpoint failed      p2p code
//   "dial host: " + cause       connecting to the host failed          p2p code
//   "open_bi: " + cause         opening a stream failed                p2p code
//   "write request: " + cause   writing the request frame failed       p2p code
//   "finish: " + cause          finishing the sending side failed      p2p code
//   "read response: " + cause   reading or decoding the response frame failed:
//                               malformed_answer, answer_cut, or p2p code
//   the host's message          the host answered with an error response:
//                               unauthorized, or host_error
//   "unexpected response: " + the rendering of a response of another kind:
//                               unexpected_answer
// (stream_failed where a stream failed without a code from the layer below.)
// The client never retries, reconnects or sets a time limit: callers bound
// their waits (e.g. `co_await (client.ping() || timer.async_wait(...))`).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "devlink/byte_stream.hpp"
#include "devlink/client/follow_stream.hpp"
#include "devlink/client/link_error.hpp"
#include "devlink/p2p/address_record.hpp"
#include "devlink/p2p/connection.hpp"
#include "devlink/p2p/endpoint.hpp"
#include "devlink/proto/alpn.hpp"
#include "devlink/proto/records.hpp"
#include "devlink/proto/request.hpp"
#include "devlink/proto/response.hpp"
#include "devlink/result.hpp"

namespace devlink::client {

template <class T>
using LinkResult = Result<T, LinkError>;

// The answer to pairing.
struct PairInfo {
  std::string endpoint;      // the host's gateway identifier
  std::string host_version;  // the host's version text
  friend bool operator==(const PairInfo&, const PairInfo&) = default;
};

// The answer to a send.
struct SendReceipt {
  std::string outcome;  // the host's word for what became of the message
  bool success = false;
  friend bool operator==(const SendReceipt&, const SendReceipt&) = default;
};

// A failed connect: the failure as connect reports it, and beside it the
// endpoint layer's code of the bind or dial that failed (devlink/p2p/errc.hpp),
// for callers that act on the cause.
struct ConnectFailure {
  LinkError error;
  std::error_code cause;
};

// Owns its local endpoint, its one connection and its copy of the token.
// After connect the client is read-only: any number of operations may run on
// it at once, each on its own stream. Move-only; `close` consumes it.
class LinkClient {
 public:
  // Binds a local endpoint with the endpoint service's defaults (a fresh
  // identity, any local address, an ephemeral port) on the awaiting
  // coroutine's executor, and dials `addr` offering proto::kLinkAlpn. The token is
  // neither checked nor sent here: the host judges it on every request.
  static Awaitable<LinkResult<LinkClient>> connect(p2p::AddressRecord addr, std::string_view token);
  // The same, failing with the cause's code beside the text.
  static Awaitable<Result<LinkClient, ConnectFailure>> connect_with_cause(p2p::AddressRecord addr,
                                                                          std::string_view token);

  LinkClient() = default;  // an empty client; only connect makes a usable one
  LinkClient(LinkClient&&) noexcept = default;
  LinkClient& operator=(LinkClient&&) noexcept = default;
  LinkClient(const LinkClient&) = delete;
  LinkClient& operator=(const LinkClient&) = delete;

  // Closes the connection with code 0 and reason "bye", then closes the
  // endpoint and waits until it has drained. Cannot fail. Use as
  // `co_await std::move(client).close();` — the client is gone afterwards.
  Awaitable<void> close() &&;

  // One exchange on a fresh stream: write the request as one frame, finish
  // the sending side, read one response frame. An error response becomes a
  // LinkError carrying the host's message unchanged (coded unauthorized for
  // the host's refusal of the token, host_error otherwise).
  Awaitable<LinkResult<proto::Response>> call(const proto::Request& request) const;
  // The same exchange with `bytes` in place of the request's frame: written
  // on a fresh stream as they are (no length prefix added, no size check),
  // then the sending side finished and one response frame read. It is how a
  // caller sends what the encoder never produces (an oversized, cut or
  // undecodable request) and hears the host's answer to it. The client's
  // token plays no part; the failures are those of `call`. `bytes` is read
  // while the call runs: keep it alive until it completes.
  Awaitable<LinkResult<proto::Response>> call_raw(std::string_view bytes) const;

  Awaitable<LinkResult<PairInfo>> pair(std::string_view device) const;
  Awaitable<LinkResult<void>> ping() const;
  // The host's endpoint listing, a JSON text passed through unparsed.
  Awaitable<LinkResult<std::string>> list_endpoints() const;
  Awaitable<LinkResult<SendReceipt>> send(std::string_view target, std::string_view from,
                                          std::string_view json_payload,
                                          std::string_view body) const;
  // A digest snapshot JSON text (see DigestState); `after` is a sequence
  // cursor and is left off the request when absent.
  Awaitable<LinkResult<std::string>> digest_snapshot(std::string_view endpoint,
                                                     std::optional<std::uint64_t> after) const;
  Awaitable<LinkResult<std::vector<proto::HistoryEntry>>> history_fetch(std::string_view endpoint,
                                                                        std::uint32_t limit) const;
  // Every endpoint's history, by endpoint name; `limit` cuts each as above.
  Awaitable<LinkResult<std::vector<proto::EndpointHistory>>> history_fetch_all(
      std::uint32_t limit) const;
  Awaitable<LinkResult<std::vector<proto::SpoolEntry>>> spool_drain(std::string_view device) const;

  // Opens a follow stream of digest deltas for `endpoint`. Completes as soon
  // as the request frame is written; whatever the host answers shows up in
  // FollowStream::next_delta. The stream does not hold on to the client.
  Awaitable<LinkResult<FollowStream>> digest_follow(std::string_view endpoint) const;

  const p2p::Connection& connection() const { return connection_; }

 private:
  LinkClient(p2p::Endpoint endpoint, p2p::Connection connection, std::string token)
      : endpoint_(std::move(endpoint)),
        connection_(std::move(connection)),
        token_(std::move(token)) {}

  p2p::Endpoint endpoint_;
  p2p::Connection connection_;
  std::string token_;
};

}  // namespace devlink::client
