// Address lookup against a real DNS server (Knot DNS): an accepting endpoint
// publishes its record, a dialler finds it by the identifier alone, and what
// a wrong key, a forged or older record, a large record and a server that is
// down do to either side.

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "devlink/p2p/endpoint.hpp"
#include "devlink/p2p/lookup.hpp"
#include "devlink/process/child.hpp"
#include "devlink/testing/co_assert.hpp"
#include "devlink/testing/dns_server.hpp"
#include "devlink/testing/echo.hpp"
#include "devlink/testing/event_log.hpp"
#include "devlink/testing/find_program.hpp"
#include "devlink/testing/linked_pair.hpp"
#include "devlink/testing/run.hpp"
#include "devlink/testing/scoped_dir.hpp"
#include "devlink/testing/timers.hpp"
#include "devlink/testing/turn_server.hpp"
#include "lookup/signed_record.hpp"

namespace devlink::p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
namespace dt = devlink::testing;
using dt::run;

using EventLog = dt::EventLog<LookupEvent>;

// Waits (bounded) until `count` publications of `kind` were reported.
Awaitable<bool> wait_for(const EventLog& log, LookupEvent::Kind kind, std::size_t count = 1) {
  co_return co_await dt::wait_until([&log, kind, count] {
    std::size_t n = 0;
    for (const auto& e : log.copy()) n += e.kind == kind;
    return n >= count;
  });
}

LookupSettings resolver(const dt::DnsServer& dns) {
  LookupSettings s;
  s.zone = dns.zone();
  s.servers = {dns.address()};
  return s;
}

LookupSettings publisher(const dt::DnsServer& dns) {
  LookupSettings s = resolver(dns);
  s.update_server = dns.address();
  s.key = LookupKey{dns.key_name(), {dns.secret().begin(), dns.secret().end()}};
  return s;
}

LookupTiming quick() {
  LookupTiming t;
  t.request_timeout = 1000ms;
  t.retry_first = 100ms;
  t.retry_max = 400ms;
  return t;
}

EndpointOptions publishing(LookupSettings settings, EventLog& log) {
  EndpointOptions o = dt::acceptor_options();
  o.relays = std::vector<RelayServer>{};
  o.lookup = std::move(settings);
  o.lookup_timing = quick();
  o.on_lookup_event = log.sink();
  return o;
}

EndpointOptions dialling(LookupSettings settings) {
  EndpointOptions o;
  o.relays = std::vector<RelayServer>{};
  o.lookup = std::move(settings);
  o.lookup_timing = quick();
  return o;
}

AddressRecord identifier_only(const EndpointId& id) {
  return AddressRecord{id, {}, {}};
}

TEST(Lookup, PublishedRecordIsFoundAndDialledByTheIdentifierAlone) {
  dt::DnsServer dns;
  DEVLINK_START_DNS_SERVER(dns);
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    EventLog log;
    auto host = co_await Endpoint::bind(ex, publishing(publisher(dns), log));
    CO_OK(host);
    CO_REQUIRE(co_await wait_for(log, LookupEvent::Kind::published));
    const std::string name = lookup_name(host->id(), dns.zone());
    EXPECT_EQ(log.copy()[0].text,
              "published " + name + " to " + format_socket_address(dns.address()));
    // The secret appears in no event.
    for (const auto& e : log.copy()) EXPECT_EQ(e.text.find(dns.secret_base64()), std::string::npos);

    const auto before = std::chrono::system_clock::now() - 2s;
    auto found = co_await lookup_address_record(ex, resolver(dns), host->id(), quick());
    CO_OK(found);
    EXPECT_EQ(found->record, host->address_record());
    EXPECT_GE(found->signed_at, before);

    auto serving = dt::echo_connections(*host);
    asio::co_spawn(ex, std::move(serving), asio::detached);
    auto phone = co_await Endpoint::bind(ex, dialling(resolver(dns)));
    CO_OK(phone);
    auto conn = co_await phone->dial(identifier_only(host->id()), dt::kTestAlpn);
    CO_OK(conn);
    auto echoed = co_await dt::round_trip(*conn, "found by name");
    CO_OK(echoed);
    EXPECT_EQ(*echoed, "found by name");

    // An identifier nobody published.
    auto stranger = SecretKey::generate();
    CO_OK(stranger);
    auto missing = co_await phone->dial(identifier_only(stranger->public_id()), dt::kTestAlpn);
    CO_REQUIRE(!missing);
    EXPECT_TRUE(missing.error().is(errc::lookup_failed));
    EXPECT_EQ(missing.error().text,
              "lookup of " + lookup_name(stranger->public_id(), dns.zone()) + ": no such name");
    co_await phone->close();
    co_await host->close();
  });
}

TEST(Lookup, WrongKeyIsRefusedAndTheHostServesOn) {
  dt::DnsServer dns;
  DEVLINK_START_DNS_SERVER(dns);
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    EventLog log;
    LookupSettings wrong = publisher(dns);
    wrong.key->secret[0] ^= 1;
    auto host = co_await Endpoint::bind(ex, publishing(wrong, log));
    CO_OK(host);
    CO_REQUIRE(co_await wait_for(log, LookupEvent::Kind::failed, 2));
    const auto events = log.copy();
    const std::string name = lookup_name(host->id(), dns.zone());
    EXPECT_EQ(events[0].text, "publish " + name + " to " + format_socket_address(dns.address()) +
                                  ": refused the key \"hostkey\": NOTAUTH, TSIG BADSIG");
    // Tried again after the backoff, doubling.
    EXPECT_EQ(events[0].retry_in, 100ms);
    EXPECT_EQ(events[1].retry_in, 200ms);

    auto serving = dt::echo_connections(*host);
    asio::co_spawn(ex, std::move(serving), asio::detached);
    auto phone = co_await Endpoint::bind(ex, dialling(resolver(dns)));
    CO_OK(phone);
    auto conn = co_await phone->dial(host->address_record(), dt::kTestAlpn);
    CO_OK(conn);
    co_await phone->close();
    co_await host->close();
  });
}

// Adds one TXT record at `name` without removing the others, as a third party
// with the zone's key could (knsupdate, Knot's own update client).
void add_txt(const dt::DnsServer& dns, const std::string& name,
             const std::vector<std::string>& strings) {
  const auto knsupdate = dt::find_program("knsupdate");
  ASSERT_TRUE(knsupdate) << "knsupdate is not installed (Debian package knot-dnsutils)";
  std::string script = "server 127.0.0.1 " + std::to_string(dns.address().port()) + "\nzone " +
                       dns.zone() + ".\nadd " + name + ". 60 TXT";
  for (const auto& s : strings) {
    script += " \"";
    for (char c : s) {
      if (c == '"' || c == '\\') script += '\\';
      script += c;
    }
    script += '"';
  }
  script += "\nsend\n";
  dt::ScopedDir scratch(dt::per_test_path("lookup-add-txt"));
  const auto commands = scratch.path() / "commands";
  std::ofstream(commands) << script;
  process::LaunchOptions run;
  run.program = knsupdate->string();
  run.args = {"-y", dns.key_setting(), commands.string()};
  auto ran = process::run_captured(run, {.timeout = 10s});
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(ran->status.success()) << ran->err;
}

TEST(Lookup, TakesTheNewestRecordItsKeySignedAndNothingElse) {
  dt::DnsServer dns;
  DEVLINK_START_DNS_SERVER(dns);
  auto key = SecretKey::generate();
  auto forger = SecretKey::generate();
  ASSERT_TRUE(key && forger);
  const SocketAddress real(asio::ip::make_address("127.0.0.1"), 40001);
  const SocketAddress old(asio::ip::make_address("127.0.0.1"), 40000);
  const SocketAddress elsewhere(asio::ip::make_address("192.0.2.66"), 40002);
  const std::string name = lookup_name(key->public_id(), dns.zone());
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    const AddressRecord current{key->public_id(), {}, {real}};
    auto published = co_await publish_address_record(ex, publisher(dns), *key, current, quick());
    CO_OK(published);
  });
  const auto now = std::chrono::system_clock::now();
  // An older record of the same key (a replay), and records for the same
  // identifier signed by another key, or newer with a broken signature.
  auto older = detail::sign_record(*key, {key->public_id(), {}, {old}}, now - 3600s);
  auto forged = detail::sign_record(*forger, {forger->public_id(), {}, {elsewhere}}, now + 60s);
  ASSERT_TRUE(older && forged);
  std::vector<std::string> retimed = *older;
  retimed[1] =
      "ts=" +
      std::to_string(
          std::chrono::duration_cast<std::chrono::seconds>((now + 60s).time_since_epoch()).count());
  std::string forged_json = AddressRecord{key->public_id(), {}, {elsewhere}}.to_json();
  std::vector<std::string> claimed = {(*forged)[0], (*forged)[1], (*forged)[2], forged_json};
  add_txt(dns, name, *older);
  add_txt(dns, name, retimed);
  add_txt(dns, name, claimed);
  add_txt(dns, name, {"v=spf1 -all"});
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto found = co_await lookup_address_record(ex, resolver(dns), key->public_id(), quick());
    CO_OK(found);
    EXPECT_EQ(found->record.addrs, std::vector<SocketAddress>{real});
  });
}

TEST(Lookup, RecordTooLargeForUdpComesOverTcp) {
  dt::DnsServer dns;
  DEVLINK_START_DNS_SERVER(dns);
  auto key = SecretKey::generate();
  ASSERT_TRUE(key);
  AddressRecord large{key->public_id(), {}, {}};
  for (int i = 0; i < 16; ++i) {
    large.addrs.emplace_back(
        asio::ip::make_address("2001:db8:1234:5678:9abc:def0:1234:" + std::to_string(1000 + i)),
        static_cast<unsigned short>(40000 + i));
  }
  for (int i = 0; i < 6; ++i) {
    const auto server =
        asio::ip::make_address("2001:db8:ffff:eeee:dddd:cccc:bbbb:" + std::to_string(1000 + i));
    large.relays.push_back({{server, 3478}, {server, static_cast<unsigned short>(50000 + i)}});
  }
  // Over the 1232 bytes a server sends in one datagram.
  ASSERT_GT(large.to_json().size(), 1400u);
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto published = co_await publish_address_record(ex, publisher(dns), *key, large, quick());
    CO_OK(published);
    auto found = co_await lookup_address_record(ex, resolver(dns), key->public_id(), quick());
    CO_OK(found);
    EXPECT_EQ(found->record, large);
  });
}

TEST(Lookup, ServerDownAtPublishAndAtResolve) {
  dt::DnsServer dns;
  DEVLINK_START_DNS_SERVER(dns);
  dns.stop();
  run(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        const std::string addr = format_socket_address(dns.address());
        EventLog log;
        auto host = co_await Endpoint::bind(ex, publishing(publisher(dns), log));
        CO_OK(host);
        CO_REQUIRE(co_await wait_for(log, LookupEvent::Kind::failed));
        const std::string name = lookup_name(host->id(), dns.zone());
        EXPECT_EQ(log.copy()[0].text,
                  "publish " + name + " to " + addr + ": unreachable (nothing listens there)");

        auto phone = co_await Endpoint::bind(ex, dialling(resolver(dns)));
        CO_OK(phone);
        auto missed = co_await phone->dial(identifier_only(host->id()), dt::kTestAlpn);
        CO_REQUIRE(!missed);
        EXPECT_EQ(missed.error().text,
                  "lookup of " + name + ": " + addr + " is unreachable (nothing listens there)");

        // Back up: the next try publishes, and the dial finds the host.
        auto restarted = dns.start();
        EXPECT_TRUE(restarted) << restarted.error().reason;
        CO_REQUIRE(restarted);
        CO_REQUIRE(co_await wait_for(log, LookupEvent::Kind::published));
        auto serving = dt::echo_connections(*host);
        asio::co_spawn(ex, std::move(serving), asio::detached);
        auto conn = co_await phone->dial(identifier_only(host->id()), dt::kTestAlpn);
        CO_OK(conn);
        co_await phone->close();
        co_await host->close();
      },
      {.limit = std::chrono::seconds(30)});
}

// A DNS server that takes every query and never answers: a socket nobody
// reads, and settings that ask only it, for an identifier nobody published.
class SilentServer : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.zone = "nodes.test";
    settings.servers = {silent.local_endpoint()};
    auto fresh = SecretKey::generate();
    ASSERT_TRUE(fresh);
    key.emplace(std::move(*fresh));
  }

  asio::io_context io;
  asio::ip::udp::socket silent{io, {asio::ip::make_address("127.0.0.1"), 0}};
  LookupSettings settings;
  std::optional<SecretKey> key;
};

TEST_F(SilentServer, IsGivenUpOnAfterTheTimeLimit) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    LookupTiming timing;
    timing.request_timeout = 300ms;
    auto found = co_await lookup_address_record(ex, settings, key->public_id(), timing);
    CO_REQUIRE(!found);
    EXPECT_EQ(found.error().text,
              "lookup of " + lookup_name(key->public_id(), "nodes.test") + ": no answer from " +
                  format_socket_address(silent.local_endpoint()) + " within 300 ms");
  });
}

TEST_F(SilentServer, DialCancelledDuringTheLookupSaysSo) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto phone = co_await Endpoint::bind(ex, dialling(settings));
    CO_OK(phone);
    asio::cancellation_signal signal;
    std::optional<P2pResult<Connection>> dialled;
    asio::steady_timer landed(ex, std::chrono::steady_clock::time_point::max());
    asio::co_spawn(ex, phone->dial(identifier_only(key->public_id()), dt::kTestAlpn),
                   asio::bind_cancellation_slot(
                       signal.slot(), [&](std::exception_ptr error, P2pResult<Connection> r) {
                         EXPECT_FALSE(error) << "the dial threw";
                         dialled = std::move(r);
                         landed.cancel();
                       }));
    co_await dt::pause(100ms);
    signal.emit(asio::cancellation_type::terminal);
    if (!dialled) co_await landed.async_wait(asio::as_tuple(asio::use_awaitable));
    CO_REQUIRE(dialled && !*dialled);
    EXPECT_TRUE(dialled->error().is(errc::operation_cancelled)) << dialled->error();
    co_await phone->close();
  });
}

TEST(Lookup, RecordIsPublishedAgainWhenTheRelayAllocatesAnew) {
  dt::DnsServer dns;
  DEVLINK_START_DNS_SERVER(dns);
  dt::TurnServerOptions turn_options;
  turn_options.max_allocate_lifetime = std::chrono::seconds(2);
  dt::TurnServer turn(turn_options);
  DEVLINK_START_TURN_SERVER(turn);
  run(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        EventLog log;
        auto options = publishing(publisher(dns), log);
        options.relays = std::vector<RelayServer>{{turn.address(), "host", "hostpw", {}}};
        options.relay_timing.permission_refresh = std::chrono::seconds(1);
        options.relay_timing.retry_first = 200ms;
        auto host = co_await Endpoint::bind(ex, options);
        CO_OK(host);
        CO_REQUIRE(co_await wait_for(log, LookupEvent::Kind::published));
        auto first = co_await lookup_address_record(ex, resolver(dns), host->id(), quick());
        CO_OK(first);
        CO_REQUIRE(first->record.relays.size() == 1u);

        // The restarted relay has forgotten the allocation; the host allocates
        // again and publishes the record that names the new one.
        auto again = turn.restart();
        CO_OK(again);
        // Polled: the relay may hand out the same relayed port again, so the
        // sign of a new publication is its later time stamp.
        std::optional<FoundRecord> second;
        for (int i = 0; i < 100 && !second; ++i) {
          co_await dt::pause(200ms);
          auto found = co_await lookup_address_record(ex, resolver(dns), host->id(), quick());
          if (found && found->signed_at > first->signed_at && found->record.relays.size() == 1u &&
              found->record == host->address_record()) {
            second = std::move(*found);
          }
        }
        CO_REQUIRE(second.has_value());

        // The phone reaches the new relayed address with what the lookup gave.
        auto serving = dt::echo_connections(*host);
        asio::co_spawn(ex, std::move(serving), asio::detached);
        EndpointOptions phone_options = dialling(resolver(dns));
        phone_options.relays = std::vector<RelayServer>{{turn.address(), "phone", "phonepw", {}}};
        auto phone = co_await Endpoint::bind(ex, phone_options);
        CO_OK(phone);
        AddressRecord through_relay = second->record;
        through_relay.addrs.clear();
        auto conn = co_await phone->dial(through_relay, dt::kTestAlpn);
        CO_OK(conn);
        EXPECT_EQ(conn->remote_address(), second->record.relays[0].relayed);
        co_await phone->close();
        co_await host->close();
      },
      {.limit = std::chrono::seconds(40)});
}

}  // namespace
}  // namespace devlink::p2p
