// Dial, accept, authentication, timeouts and closing: two endpoints in one
// process, on loopback.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "devlink/testing/co_assert.hpp"
#include "devlink/testing/echo.hpp"
#include "devlink/testing/linked_pair.hpp"
#include "devlink/testing/run.hpp"
#include "devlink/testing/timers.hpp"
#include "devlink/testing/wine.hpp"

namespace devlink::p2p::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using namespace devlink::testing;

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

// Accepts one connection and echoes its streams.
asio::awaitable<void> echo_server(Endpoint& server) {
  auto conn = co_await server.accept();
  if (conn) co_await echo_streams(std::move(*conn));
}

// A UDP port on loopback where nothing listens (bound, then released).
unsigned short free_port() {
  asio::io_context io;
  asio::ip::udp::socket s(io, {asio::ip::address_v4::loopback(), 0});
  return s.local_endpoint().port();
}

TEST(Link, EchoOverOneStream) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = co_await link_pair(ex);
    CO_OK(p);
    asio::co_spawn(ex, echo_streams(p->accepted), asio::detached);
    EXPECT_EQ(p->conn.peer_id(), p->server.id());
    EXPECT_EQ(p->conn.alpn(), kTestAlpn);
    auto bi = co_await p->conn.open_bi();
    CO_OK(bi);
    auto msg = bytes_of("hello");
    auto w = co_await bi->send.write(msg);
    CO_OK(w);
    auto f = co_await bi->send.finish();
    CO_OK(f);
    std::vector<std::uint8_t> back(5);
    auto r = co_await bi->recv.read_exact(back);
    CO_OK(r);
    EXPECT_EQ(back, msg);
    p->conn.close(0, "bye");
    co_await p->client.close();
    co_await p->server.close();
  });
}

TEST(Link, AcceptorLearnsTheDiallersKeyAndAddressRecordShowsTheBoundPort) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto acceptor = acceptor_options();
    EndpointOptions opts;
    auto key = SecretKey::generate();
    CO_OK(key);
    opts.secret_key = *key;
    auto p = co_await link_pair(ex, acceptor, opts);
    CO_OK(p);
    EXPECT_EQ(p->client.id(), key->public_id());
    // Bound to 0.0.0.0: advertises its interfaces' addresses, loopback last,
    // with the concrete port (local_addresses_test.cpp has the details).
    const auto& rec = p->client.address_record();
    CO_REQUIRE(!rec.addrs.empty());
    EXPECT_EQ(rec.addrs.back().address(), asio::ip::address_v4::loopback());
    EXPECT_NE(rec.addrs.back().port(), 0);
    EXPECT_EQ(p->server.address_record().addrs[0].address(), asio::ip::address_v4::loopback());
    EXPECT_EQ(p->accepted.peer_id(), key->public_id());
    EXPECT_EQ(p->accepted.alpn(), kTestAlpn);
  });
}

TEST(Link, WildcardBoundAcceptorAnswersFromTheAddressDialled) {
  for (auto any : {asio::ip::address(asio::ip::address_v4::any()),
                   asio::ip::address(asio::ip::address_v6::any())}) {
    run([any](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto opts = acceptor_options();
      opts.bind_address = SocketAddress(any, 0);
      EndpointOptions dialler;
      auto p = co_await link_pair(ex, opts, dialler);
      CO_OK(p);
      asio::co_spawn(ex, echo_streams(p->accepted), asio::detached);
      auto back = co_await round_trip(p->conn, "over a wildcard socket");
      CO_OK(back);
      EXPECT_EQ(*back, "over a wildcard socket");
    });
  }
}

TEST(Link, DiallingAWrongIdentifierFailsAndNamesTheMismatch) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server = co_await Endpoint::bind(ex, acceptor_options());
    CO_OK(server);
    auto client = co_await Endpoint::bind(ex);
    CO_OK(client);
    auto other = SecretKey::generate();
    CO_OK(other);
    AddressRecord wrong = server->address_record();
    wrong.id = other->public_id();
    auto conn = co_await client->dial(wrong, kTestAlpn);
    CO_REQUIRE(!conn);
    EXPECT_EQ(conn.error().text, "server key mismatch: got " + server->id().to_string() +
                                     " expected " + other->public_id().to_string());
  });
}

TEST(Link, AlpnTheAcceptorDidNotRegisterFailsTheDial) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server = co_await Endpoint::bind(ex, acceptor_options());
    CO_OK(server);
    auto client = co_await Endpoint::bind(ex);
    CO_OK(client);
    auto conn = co_await client->dial(server->address_record(), "other/1");
    CO_REQUIRE(!conn);
    EXPECT_EQ(conn.error().text,
              "handshake refused by peer: no application protocol (tls alert 120)");
    auto empty = co_await client->dial(server->address_record(), "");
    CO_REQUIRE(!empty);
    EXPECT_EQ(empty.error().text, "alpn must be 1 to 255 bytes");
  });
}

TEST(Link, DiallingAPortWhereNothingListensFailsQuickly) {
  if (under_wine()) {
    GTEST_SKIP() << "wine never hands a UDP socket the ICMP \"port unreachable\" "
                    "(the dial there ends by the handshake timeout)";
  }
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = co_await Endpoint::bind(ex);
    CO_OK(client);
    auto key = SecretKey::generate();
    CO_OK(key);
    unsigned short port = free_port();
    AddressRecord nowhere{
        key->public_id(), {}, {SocketAddress(asio::ip::address_v4::loopback(), port)}};
    // The handshake timeout is 10 s; the kernel's "port unreachable" must end
    // the dial long before that.
    auto conn = co_await within(client->dial(nowhere, kTestAlpn), 3s);
    CO_REQUIRE(conn.has_value());
    CO_REQUIRE(!*conn);
    EXPECT_EQ(conn->error().text, "connection refused by 127.0.0.1:" + std::to_string(port) +
                                      " (nothing listens there)");
  });
}

TEST(Link, SilentPeerFailsByTheHandshakeTimeout) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // A socket that receives and never answers.
    asio::ip::udp::socket silent(ex, {asio::ip::address_v4::loopback(), 0});
    EndpointOptions opts;
    opts.handshake_timeout = 300ms;
    auto client = co_await Endpoint::bind(ex, opts);
    CO_OK(client);
    auto key = SecretKey::generate();
    AddressRecord rec{key->public_id(), {}, {silent.local_endpoint()}};
    auto conn = co_await client->dial(rec, kTestAlpn);
    CO_REQUIRE(!conn);
    EXPECT_EQ(conn.error().text, "handshake timed out: no answer from " +
                                     format_socket_address(silent.local_endpoint()) +
                                     " within 300 ms");
  });
}

TEST(Link, CancelledDialEndsPromptlyAndLeavesNothingRunning) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    asio::ip::udp::socket silent(ex, {asio::ip::address_v4::loopback(), 0});
    auto client = co_await Endpoint::bind(ex);
    CO_OK(client);
    AddressRecord rec{SecretKey::generate()->public_id(), {}, {silent.local_endpoint()}};
    asio::steady_timer timer(ex, 50ms);
    auto r = co_await (client->dial(rec, kTestAlpn) || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);
    // The dial's connection, timer and socket are gone; run_async checks that
    // the context runs dry once the endpoint is dropped.
  });
}

TEST(Link, AddressRecordWithSeveralAddressesTriesEachInTurn) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server = co_await Endpoint::bind(ex, acceptor_options());
    CO_OK(server);
    auto client = co_await Endpoint::bind(ex);
    CO_OK(client);
    AddressRecord rec = server->address_record();
    rec.addrs.insert(rec.addrs.begin(),
                     SocketAddress(asio::ip::address_v4::loopback(), free_port()));
    auto conn = co_await client->dial(rec, kTestAlpn);
    CO_OK(conn);
    rec.addrs = {};
    auto none = co_await client->dial(rec, kTestAlpn);
    CO_REQUIRE(!none);
    EXPECT_EQ(none.error().text, "address record has no address");
  });
}

TEST(Link, CloseCodeAndReasonReachTheAcceptorAndFailItsPendingOperations) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = co_await link_pair(ex);
    CO_OK(p);
    Connection& conn = p->conn;
    Connection& accepted = p->accepted;
    // A stream the acceptor is reading when the close arrives.
    auto bi = co_await conn.open_bi();
    CO_OK(bi);
    auto w = co_await bi->send.write(bytes_of("x"));
    CO_OK(w);
    auto peer_bi = co_await accepted.accept_bi();
    CO_OK(peer_bi);
    std::vector<std::uint8_t> buf(10);
    auto pending = asio::co_spawn(ex, peer_bi->recv.read_exact(buf), asio::use_awaitable);

    conn.close(0, "bye");
    auto info = co_await accepted.closed();
    CO_OK(info);
    EXPECT_EQ(info->origin, CloseInfo::Origin::Peer);
    EXPECT_TRUE(info->application);
    EXPECT_EQ(info->code, 0u);
    EXPECT_EQ(info->reason, "bye");
    EXPECT_EQ(info->text(), "connection closed by peer: code 0 \"bye\"");

    auto read = co_await std::move(pending);
    CO_REQUIRE(!read);
    EXPECT_EQ(read.error().kind, IoErrorKind::Other);
    EXPECT_EQ(read.error().text, "connection closed by peer: code 0 \"bye\"");
    EXPECT_EQ(read.error().transferred, 1u);
    auto later = co_await accepted.open_bi();
    CO_REQUIRE(!later);
    EXPECT_EQ(later.error().text, "connection closed by peer: code 0 \"bye\"");

    // The closing side sees its own close.
    auto own = co_await conn.closed();
    CO_OK(own);
    EXPECT_EQ(own->text(), "connection closed locally: code 0 \"bye\"");
    auto after = co_await conn.open_bi();
    CO_REQUIRE(!after);
    EXPECT_EQ(after.error().text, "connection closed locally: code 0 \"bye\"");
  });
}

TEST(Link, DroppingEveryHandleClosesTheConnection) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server = co_await Endpoint::bind(ex, acceptor_options());
    CO_OK(server);
    auto client = co_await Endpoint::bind(ex);
    CO_OK(client);
    {
      auto conn = co_await client->dial(server->address_record(), kTestAlpn);
      CO_OK(conn);
    }
    auto accepted = co_await server->accept();
    CO_OK(accepted);
    auto info = co_await accepted->closed();
    CO_OK(info);
    EXPECT_EQ(info->text(), "connection closed by peer: code 0 \"\"");
  });
}

TEST(Link, EndpointCloseEndsItsConnectionsAndLaterCalls) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = co_await link_pair(ex);
    CO_OK(p);
    Endpoint& server = p->server;
    Endpoint& client = p->client;
    Connection& conn = p->conn;
    Connection& accepted = p->accepted;
    auto pending_accept = asio::co_spawn(ex, server.accept(), asio::use_awaitable);
    co_await server.close();
    auto info = co_await conn.closed();
    CO_OK(info);
    EXPECT_EQ(info->text(), "connection closed by peer: code 0 \"\"");
    auto own = co_await accepted.open_bi();
    CO_REQUIRE(!own);
    EXPECT_EQ(own.error().text, "endpoint closed");
    auto a = co_await std::move(pending_accept);
    CO_REQUIRE(!a);
    EXPECT_EQ(a.error().text, "endpoint closed");
    auto again = co_await server.accept();
    CO_REQUIRE(!again);
    EXPECT_EQ(again.error().text, "endpoint closed");
    // However many addresses the record holds, none is tried.
    AddressRecord twice = client.address_record();
    twice.addrs.push_back(twice.addrs.front());
    auto dial = co_await server.dial(twice, kTestAlpn);
    CO_REQUIRE(!dial);
    EXPECT_EQ(dial.error().text, "endpoint closed");
  });
}

TEST(Link, HandlesThatOutliveTheirEndpointFailCleanly) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server = co_await Endpoint::bind(ex, acceptor_options());
    CO_OK(server);
    asio::co_spawn(ex, echo_server(*server), asio::detached);
    Connection conn;
    BiStream bi;
    {
      auto client = co_await Endpoint::bind(ex);
      CO_OK(client);
      auto c = co_await client->dial(server->address_record(), kTestAlpn);
      CO_OK(c);
      conn = *c;
      auto b = co_await conn.open_bi();
      CO_OK(b);
      bi = std::move(*b);
    }  // the client endpoint is dropped here
    std::vector<std::uint8_t> buf(4);
    auto r = co_await bi.recv.read_exact(buf);
    CO_REQUIRE(!r);
    EXPECT_EQ(r.error().text, "endpoint closed");
    auto w = co_await bi.send.write(buf);
    CO_REQUIRE(!w);
    EXPECT_EQ(w.error().text, "endpoint closed");
    auto o = co_await conn.open_bi();
    CO_REQUIRE(!o);
    EXPECT_EQ(o.error().text, "endpoint closed");
    co_await server->close();
  });
}

TEST(Link, EndpointWithoutProtocolsAcceptsNothing) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = co_await Endpoint::bind(ex);
    CO_OK(client);
    auto a = co_await client->accept();
    CO_REQUIRE(!a);
    EXPECT_EQ(a.error().text, "endpoint accepts no protocols");
    // And a dial to it gets no answer at all.
    auto other = co_await Endpoint::bind(ex, [] {
      EndpointOptions o;
      o.handshake_timeout = 200ms;
      return o;
    }());
    CO_OK(other);
    auto d = co_await other->dial(client->address_record(), kTestAlpn);
    CO_REQUIRE(!d);
    EXPECT_NE(d.error().text.find("handshake timed out"), std::string::npos) << d.error().text;
  });
}

TEST(Link, BindFailureIsReported) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto first = co_await Endpoint::bind(ex, acceptor_options());
    CO_OK(first);
    auto opts = acceptor_options();
    opts.bind_address = first->address_record().addrs[0];
    auto second = co_await Endpoint::bind(ex, opts);
    CO_REQUIRE(!second);
    // The reason is the system's own text for "address in use".
    const boost::system::error_code in_use = asio::error::address_in_use;
    EXPECT_EQ(second.error().text,
              "cannot bind " + format_socket_address(opts.bind_address) + ": " + in_use.message());
  });
}

TEST(Link, IdleButHealthyConnectionOutlivesTheIdleTimeout) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // A keep-alive's answer has half the timeout to come back: 500 ms, which
    // outlasts the pauses a busy machine deals a process (300 ms did not).
    auto sopts = acceptor_options();
    sopts.idle_timeout = 1000ms;
    EndpointOptions copts;
    copts.idle_timeout = 1000ms;
    auto p = co_await link_pair(ex, sopts, copts);
    CO_OK(p);
    asio::co_spawn(ex, echo_streams(p->accepted), asio::detached);
    co_await pause(3000ms);  // three idle timeouts without traffic
    auto back = co_await round_trip(p->conn, "still here");
    CO_OK(back);
    EXPECT_EQ(*back, "still here");
  });
}

// Endpoints belong to the executor they were bound on: with several threads
// running one context, that is a strand of it, and their callers run there too.
TEST(Link, ManyThreadsShareOneContextThroughAStrand) {
  run(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        asio::any_io_executor strand = asio::make_strand(ex);
        auto body = [](asio::any_io_executor on) -> asio::awaitable<void> {
          auto p = co_await link_pair(on);
          CO_OK(p);
          asio::co_spawn(on, echo_streams(p->accepted), asio::detached);
          for (int i = 0; i < 50; ++i) {
            auto text = "message " + std::to_string(i);
            auto back = co_await round_trip(p->conn, text);
            CO_OK(back);
            EXPECT_EQ(*back, text);
          }
          p->conn.close(0, "bye");
          co_await p->client.close();
          co_await p->server.close();
        };
        co_await asio::co_spawn(strand, body(strand), asio::use_awaitable);
      },
      {.threads = 2});
}

}  // namespace
}  // namespace devlink::p2p::test
