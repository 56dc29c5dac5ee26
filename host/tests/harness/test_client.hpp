#pragma once
// A small link client for the host's tests and bench, made of link-proto and
// p2p: dial the host, exchange one request per stream, or send raw bytes.

#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "devlink/p2p/address_record.hpp"
#include "devlink/p2p/connection.hpp"
#include "devlink/p2p/endpoint.hpp"
#include "devlink/proto/request.hpp"
#include "devlink/proto/response.hpp"
#include "devlink/result.hpp"

namespace kiv_host_test {

namespace p2p = devlink::p2p;
namespace proto = devlink::proto;

using CallResult = devlink::Result<proto::Response, std::string>;

struct LinkPeer {
  p2p::Endpoint endpoint;
  p2p::Connection conn;
};

devlink::Awaitable<devlink::Result<LinkPeer, std::string>> dial(boost::asio::any_io_executor ex,
                                                                const p2p::AddressRecord& host);

// Arguments are references: callers await these directly and keep them alive
// (named objects, never temporaries inside a co_await expression).
//
// One request on a fresh stream: write the frame, finish, read one response.
devlink::Awaitable<CallResult> call(const p2p::Connection& conn, const proto::Request& request);

// Raw bytes on a fresh stream (finished afterwards when `finish`), then one
// response frame read back.
devlink::Awaitable<CallResult> call_raw(const p2p::Connection& conn, const std::string& bytes,
                                        bool finish = true);

// A frame around `payload`: its four-byte big-endian length, then the bytes.
std::string frame(std::string_view payload);

}  // namespace kiv_host_test
