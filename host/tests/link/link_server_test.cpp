// The link server in this process, over a real endpoint: a stream that does
// not bring its whole request within the limit is answered with the limit,
// wherever the request stalled, and the connection goes on serving.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "devlink/p2p/endpoint.hpp"
#include "devlink/proto/alpn.hpp"
#include "devlink/proto/frame.hpp"
#include "devlink/testing/co_assert.hpp"
#include "devlink/testing/run.hpp"
#include "link/link_server.hpp"

namespace kiv_host {
namespace {

namespace asio = boost::asio;
namespace p2p = devlink::p2p;
namespace proto = devlink::proto;
using namespace std::chrono_literals;

// Answers every request with a pong.
devlink::Awaitable<void> answer_pong(proto::Request, ResponseWriter& writer) {
  const proto::Response pong = proto::Pong{};
  co_await writer.respond(pong);
}

// How far a stalled request got before it stalled (a stream the client
// opened but wrote nothing on does not reach the server at all).
struct Stall {
  const char* name;
  std::string sent;
};

TEST(LinkServerRequestLimit, AStalledRequestIsAnsweredWithTheLimitAndTheConnectionServesOn) {
  const std::vector<Stall> stalls = {
      {"inside the length", std::string("\0\0", 2)},
      {"inside the payload", std::string("\0\0\0\x10{\"re", 8)},
  };
  devlink::testing::run([&](asio::any_io_executor ex) -> devlink::Awaitable<void> {
    p2p::EndpointOptions options;
    options.bind_address = {asio::ip::address_v4::loopback(), 0};
    options.accept_alpns = {std::string(proto::kLinkAlpn)};
    options.relays.emplace();
    auto server_endpoint = co_await p2p::Endpoint::bind(ex, options);
    CO_OK(server_endpoint);
    ServerLimits limits;
    limits.request_timeout = 1s;
    auto server = std::make_shared<LinkServer>(ex, *server_endpoint, answer_pong, limits);
    asio::co_spawn(ex, server->accept_loop(), asio::detached);

    p2p::EndpointOptions client_options;
    client_options.relays.emplace();
    auto client = co_await p2p::Endpoint::bind(ex, client_options);
    CO_OK(client);
    const p2p::AddressRecord host = server_endpoint->address_record();
    const std::string alpn(proto::kLinkAlpn);
    auto conn = co_await client->dial(host, alpn);
    CO_OK(conn);

    // Every stall at once: one limit's wait for all of them.
    std::vector<p2p::BiStream> streams;
    for (const Stall& stall : stalls) {
      auto bi = co_await conn->open_bi();
      CO_OK(bi);
      const std::span<const std::uint8_t> bytes(
          reinterpret_cast<const std::uint8_t*>(stall.sent.data()), stall.sent.size());
      auto wrote = co_await bi->send.write(bytes);
      CO_OK(wrote);
      streams.push_back(std::move(*bi));
    }
    for (std::size_t i = 0; i < streams.size(); ++i) {
      SCOPED_TRACE(stalls[i].name);
      auto answer = co_await proto::read_frame<proto::Response>(streams[i].recv);
      CO_OK(answer);
      EXPECT_EQ(*answer, proto::Response(proto::Error{"no request within 1 s"}));
    }

    // A request on a new stream is served as before.
    auto bi = co_await conn->open_bi();
    CO_OK(bi);
    const proto::Request ping = proto::Ping{"token"};
    auto sent = co_await proto::write_frame(bi->send, ping, true);
    CO_OK(sent);
    auto answer = co_await proto::read_frame<proto::Response>(bi->recv);
    CO_OK(answer);
    EXPECT_EQ(*answer, proto::Response(proto::Pong{}));
    conn->close(0, "done");
    co_await client->close();
    co_await server_endpoint->close();
  });
}

}  // namespace
}  // namespace kiv_host
