/*
 * Dials a host and trades one request for one response per stream, turning each failed step into a
 * text that starts with that step's name. A typed call is encoded and framed, then takes the same
 * path as raw bytes: open a stream, write, optionally finish, read one frame. The connection stays
 * with the caller and can carry further calls.
 */
#include "harness/test_client.hpp"

#include <span>

#include "devlink/proto/alpn.hpp"
#include "devlink/proto/frame.hpp"
#include "devlink/proto/json.hpp"

namespace kiv_host_test {

devlink::Awaitable<devlink::Result<LinkPeer, std::string>> dial(boost::asio::any_io_executor ex,
                                                                const p2p::AddressRecord& host) {
  auto endpoint = co_await p2p::Endpoint::bind(ex);
  if (!endpoint) co_return devlink::fail("p2p: " + endpoint.error().text);
  const std::string alpn(proto::kLinkAlpn);
  // The endpoint's dial is given a record to move from, so the caller's const one is copied first.
  p2p::AddressRecord target = host;
  auto conn = co_await endpoint->dial(std::move(target), alpn);
  if (!conn) co_return devlink::fail("dial host: " + conn.error().text);
  // The endpoint leaves together with its connection; left as a local, it would be destroyed on
  // return.
  co_return LinkPeer{std::move(endpoint).value(), std::move(conn).value()};
}

devlink::Awaitable<CallResult> call(const p2p::Connection& conn, const proto::Request& request) {
  // A named local, because call_raw keeps only a reference to the bytes while it is suspended.
  const std::string bytes = frame(proto::encode(request));
  auto result = co_await call_raw(conn, bytes, true);
  co_return result;
}

devlink::Awaitable<CallResult> call_raw(const p2p::Connection& conn, const std::string& bytes,
                                        bool finish) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return devlink::fail("open_bi: " + bi.error().text);
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size());
  if (auto w = co_await bi->send.write(view); !w)
    co_return devlink::fail("write request: " + w.error().text);
  if (finish) {
    if (auto f = co_await bi->send.finish(); !f)
      co_return devlink::fail("finish: " + f.error().text);
  }
  // An error answer from the host is itself a Response and comes back as a value; only a failed
  // read becomes a failure here.
  auto response = co_await proto::read_frame<proto::Response>(bi->recv);
  if (!response) co_return devlink::fail("read response: " + response.error().text);
  co_return std::move(response).value();
}

std::string frame(std::string_view payload) {
  return proto::frame_bytes(payload);
}

}  // namespace kiv_host_test
