// Links through a TURN relay (a real coturn): the accepting side's
// allocation in its record, a dial that reaches it only through the relay,
// and what happens when credentials are wrong or the relay is down.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

#include "devlink/p2p/endpoint.hpp"
#include "devlink/testing/co_assert.hpp"
#include "devlink/testing/echo.hpp"
#include "devlink/testing/event_log.hpp"
#include "devlink/testing/linked_pair.hpp"
#include "devlink/testing/run.hpp"
#include "devlink/testing/shared_turn.hpp"
#include "devlink/testing/timers.hpp"
#ifndef _WIN32
#include "devlink/testing/turn_server.hpp"
#endif

namespace devlink::p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
namespace dt = devlink::testing;
using dt::run;

RelayServer relay_for(const dt::TurnServerInfo& turn, const std::string& user,
                      const std::string& password) {
  return {turn.address, user, password, std::nullopt};
}

using EventLog = dt::EventLog<RelayEvent>;

// The log has to outlive the endpoint that reports into it, so the tests declare it before they
// bind. The first retry delay set here is also the `retry_in` that the wrong-credentials test
// expects.
EndpointOptions hosting(const RelayServer& relay, EventLog* log = nullptr) {
  EndpointOptions o = dt::acceptor_options();
  o.relays = std::vector<RelayServer>{relay};
  o.relay_timing.retry_first = 200ms;
  o.relay_timing.request_timeout = 2000ms;
  if (log) o.on_relay_event = log->sink();
  return o;
}

EndpointOptions dialling(std::vector<RelayServer> relays) {
  EndpointOptions o;
  o.relays = std::move(relays);
  o.relay_timing.request_timeout = 2000ms;
  return o;
}

// The record without its direct addresses: only the relay leads there.
AddressRecord relay_only(AddressRecord record) {
  // Works on its own copy: the caller's record keeps its direct addresses for a later dial.
  record.addrs.clear();
  return record;
}

// Follows one relay address through the whole path: the host's allocation puts it in the record
// and in the event log, the dialler gets nothing else to go by, and the connection must then
// report it as its remote address.
TEST(Relay, DialThroughTheRelayAloneAndExchange) {
  DEVLINK_REQUIRE_SHARED_TURN(turn);
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    EventLog log;
    const auto host_options = hosting(relay_for(turn, "host", "hostpw"), &log);
    auto host = co_await Endpoint::bind(ex, host_options);
    CO_OK(host);
    AddressRecord record = host->address_record();
    EXPECT_EQ(record.relays.size(), 1u);
    // The expectation above prints the actual size; this one stops the test before the index below
    // could run past the end. The same pair guards the other indexed lists.
    CO_REQUIRE(record.relays.size() == 1u);
    EXPECT_EQ(record.relays[0].server, turn.address);
    // No waiting here: the allocation has to be finished, and its event logged, by the time bind
    // returns.
    auto events = log.copy();
    EXPECT_EQ(events.size(), 1u);
    CO_REQUIRE(events.size() == 1u);
    EXPECT_EQ(events[0].kind, RelayEvent::Kind::allocated);
    EXPECT_EQ(events[0].relayed, record.relays[0].relayed);
    // The record's text never carries a credential.
    EXPECT_EQ(record.to_json().find("hostpw"), std::string::npos);

    // Started before the dial, so that something accepts the connection and answers the round
    // trips.
    auto serving = dt::echo_connections(*host);
    asio::co_spawn(ex, std::move(serving), asio::detached);
    const auto phone_options =
        dialling(std::vector<RelayServer>{relay_for(turn, "phone", "phonepw")});
    auto phone = co_await Endpoint::bind(ex, phone_options);
    CO_OK(phone);
    auto conn = co_await phone->dial(relay_only(record), dt::kTestAlpn);
    CO_OK(conn);
    // Shows which path was taken: a direct link would have the host's own address here.
    EXPECT_EQ(conn->remote_address(), record.relays[0].relayed);
    for (int i = 0; i < 3; ++i) {
      // Each round has its own text, so a repeated earlier echo would not pass for the current
      // one.
      const std::string text = "through the relay " + std::to_string(i);
      auto echoed = co_await dt::round_trip(*conn, text);
      CO_OK(echoed);
      EXPECT_EQ(*echoed, text);
    }
    co_await phone->close();
    co_await host->close();
  });
}

// One way for a relay-only dial to fail. `name` becomes part of the test's name, so it has to be
// unique and made of letters and digits.
struct FailedRelayDial {
  std::string name;
  std::string user, password;
  bool known_server;  // the dialler has credentials for the record's relay
  bool dead_server;   // the record names a relay where nothing listens
  std::string text;   // $ is the relay's address
};

class RelayDialFails : public ::testing::TestWithParam<FailedRelayDial> {};

// The host's own relay setup is good in each case, so its record does list a relay. What goes
// wrong is on the dialling side or in the altered record, and the dial has to fail with exactly
// the expected text.
TEST_P(RelayDialFails, WithAClearText) {
  DEVLINK_REQUIRE_SHARED_TURN(turn);
  const auto& c = GetParam();
#ifdef _WIN32
  // Wine does not pass the kernel's "port unreachable" on to a connected socket.
  if (c.dead_server) GTEST_SKIP() << "needs the system's port unreachable";
#endif
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    const auto host_options = hosting(relay_for(turn, "host", "hostpw"));
    auto host = co_await Endpoint::bind(ex, host_options);
    CO_OK(host);
    AddressRecord record = relay_only(host->address_record());
    EXPECT_EQ(record.relays.size(), 1u);
    CO_REQUIRE(record.relays.size() == 1u);
    // The relay the dialler will be told about: the real one, unless the dead-server case replaces
    // it below.
    SocketAddress server = turn.address;
    if (c.dead_server) {
      // A port nobody listens on: bound for a moment, then given back.
      asio::ip::udp::socket probe(ex, {asio::ip::address_v4::loopback(), 0});
      // The port is free again when `probe` goes out of scope at the end of this block, before the
      // dial. The record and the dialler's credentials both get this address, so they still name
      // the same relay and the dial gets as far as trying it.
      server = probe.local_endpoint();
      record.relays[0].server = server;
    }
    std::vector<RelayServer> mine;
    // Comes after the swap, so the credentials are for the address the record now names. Without
    // an entry the dialler has a relay to reach but no user for it.
    if (c.known_server) mine.push_back({server, c.user, c.password, std::nullopt});
    const auto phone_options = dialling(mine);
    auto phone = co_await Endpoint::bind(ex, phone_options);
    CO_OK(phone);
    auto conn = co_await phone->dial(record, dt::kTestAlpn);
    // Needed before the error is read, as a successful dial has none.
    CO_REQUIRE(!conn);
    std::string expected = c.text;
    // Puts the address in place of the single `$`, which is at index 6 in "relay $ is
    // unreachable". Every case's text must contain one: without it `find` gives npos and `replace`
    // throws.
    expected.replace(expected.find('$'), 1, format_socket_address(server));
    EXPECT_EQ(conn.error().text, expected);
    co_await phone->close();
    co_await host->close();
  });
}

// User and password are empty in the NoCredentials case because `known_server` is false and they
// are never used.
INSTANTIATE_TEST_SUITE_P(Relay, RelayDialFails,
                         ::testing::Values(
                             FailedRelayDial{
                                 "WrongPassword", "phone", "guess", true, false,
                                 "relay $ refused the credentials of user \"phone\" (error 401 "
                                 "Unauthorized)"},
                             FailedRelayDial{"NoCredentials", "", "", false, false,
                                             "no credentials for relay $ (set DEVLINK_RELAY)"},
                             FailedRelayDial{"NothingListens", "phone", "phonepw", true, true,
                                             "relay $ is unreachable (nothing listens there)"}),
                         [](const auto& info) { return info.param.name; });

// A refused allocation must not fail the bind: the host comes up without a relay in its record,
// reports the refusal as an event with the time to the next try, and still takes direct
// connections.
TEST(Relay, HostWithWrongCredentialsServesDirectAndSaysWhy) {
  DEVLINK_REQUIRE_SHARED_TURN(turn);
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    EventLog log;
    const auto host_options = hosting(relay_for(turn, "host", "wrong"), &log);
    auto host = co_await Endpoint::bind(ex, host_options);
    CO_OK(host);
    EXPECT_TRUE(host->address_record().relays.empty());
    auto events = log.copy();
    // At least one, not exactly one: the host keeps retrying, so more failures may be logged by
    // now. Only the first is checked.
    EXPECT_GE(events.size(), 1u);
    CO_REQUIRE(events.size() >= 1u);
    EXPECT_EQ(events[0].kind, RelayEvent::Kind::failed);
    EXPECT_EQ(events[0].text, "relay " + format_socket_address(turn.address) +
                                  " refused the credentials of user \"host\" (error 401 "
                                  "Unauthorized)");
    // The first delay, as set by `hosting`; a later event may carry a longer one.
    EXPECT_EQ(events[0].retry_in, 200ms);
    // Direct still works, relay listed or not.
    auto serving = dt::echo_connections(*host);
    asio::co_spawn(ex, std::move(serving), asio::detached);
    const auto phone_options =
        dialling(std::vector<RelayServer>{relay_for(turn, "phone", "phonepw")});
    auto phone = co_await Endpoint::bind(ex, phone_options);
    CO_OK(phone);
    // This record lists no relay, so the dialler's relay credentials can't help: the link has to
    // come from the direct addresses.
    auto conn = co_await phone->dial(host->address_record(), dt::kTestAlpn);
    CO_OK(conn);
    co_await phone->close();
    co_await host->close();
  });
}

TEST(Relay, ARecordWithADeadDirectAddressIsReachedThroughTheRelay) {
  DEVLINK_REQUIRE_SHARED_TURN(turn);
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    const auto host_options = hosting(relay_for(turn, "host", "hostpw"));
    auto host = co_await Endpoint::bind(ex, host_options);
    CO_OK(host);
    auto serving = dt::echo_connections(*host);
    asio::co_spawn(ex, std::move(serving), asio::detached);
    // A socket that takes the Initials and never answers: only the relay works.
    asio::ip::udp::socket silent(ex, {asio::ip::address_v4::loopback(), 0});
    AddressRecord record = host->address_record();
    // `silent` has to stay open until the dial is done. A closed port could be answered with "port
    // unreachable", which is a quick failure and not the silence this test is about.
    record.addrs = {silent.local_endpoint()};
    const auto phone_options =
        dialling(std::vector<RelayServer>{relay_for(turn, "phone", "phonepw")});
    auto phone = co_await Endpoint::bind(ex, phone_options);
    CO_OK(phone);
    auto conn = co_await phone->dial(record, dt::kTestAlpn);
    CO_OK(conn);
    // The relayed address proves the silent one was not what connected.
    EXPECT_EQ(conn->remote_address(), record.relays[0].relayed);
    const std::string text = "relay won";
    auto echoed = co_await dt::round_trip(*conn, text);
    EXPECT_TRUE(echoed) << echoed.error();
    // With a working direct address, direct wins the race.
    auto direct = co_await phone->dial(host->address_record(), dt::kTestAlpn);
    CO_OK(direct);
    // The host's unaltered record offers both ways, so this shows a preference and not just the
    // lack of a choice.
    EXPECT_EQ(direct->remote_address(), host->address_record().addrs[0]);
    co_await phone->close();
    co_await host->close();
  });
}

#ifndef _WIN32
// Tests that stop and start a relay of their own.

TEST(Relay, HostAllocatesOnceARelayThatWasDownComesUp) {
  // A relay of its own, since stopping the shared one would break the other tests. It is started
  // once and then stopped, so the host is given the address of a relay that is down but can come
  // back.
  dt::TurnServer server;
  DEVLINK_START_TURN_SERVER(server);
  server.stop();
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    EventLog log;
    const auto host_options = hosting(relay_for(server.info(), "host", "hostpw"), &log);
    auto host = co_await Endpoint::bind(ex, host_options);
    CO_OK(host);
    // Bind succeeds with the relay down; the record just has no relay yet, and the failure is in
    // the log.
    EXPECT_TRUE(host->address_record().relays.empty());
    EXPECT_GE(log.copy().size(), 1u);
    CO_REQUIRE(log.copy().size() >= 1u);
    EXPECT_EQ(log.copy()[0].kind, RelayEvent::Kind::failed);
    auto again = server.restart();
    CO_OK(again);
    // Retries every 200 ms at first, doubling: bounded well within the run's limit.
    for (int i = 0; i < 100 && host->address_record().relays.empty(); ++i) {
      // Waits 10 s at most (100 times 100 ms). If the relay never shows up, the loop simply ends
      // and the size check below fails.
      co_await dt::pause(100ms);
    }
    EXPECT_EQ(host->address_record().relays.size(), 1u);
    CO_REQUIRE(host->address_record().relays.size() == 1u);
    // The last event, not a fixed index, because the number of failed tries before the relay came
    // up varies.
    EXPECT_EQ(log.copy().back().kind, RelayEvent::Kind::allocated);
    auto serving = dt::echo_connections(*host);
    asio::co_spawn(ex, std::move(serving), asio::detached);
    const auto phone_options =
        dialling(std::vector<RelayServer>{relay_for(server.info(), "phone", "phonepw")});
    auto phone = co_await Endpoint::bind(ex, phone_options);
    CO_OK(phone);
    // The record is read afresh: one taken before the restart would list no relay, and without its
    // direct addresses it would lead nowhere.
    auto conn = co_await phone->dial(relay_only(host->address_record()), dt::kTestAlpn);
    CO_OK(conn);
    co_await phone->close();
    co_await host->close();
  });
}

// Two ways to lose an allocation, one after the other: its lifetime running out, which refreshing
// must prevent, and the relay forgetting it, which the host must notice and repair. The event log
// tells them apart, as it stays at one entry through the first and grows to at least three in the
// second.
TEST(Relay, HostAllocatesAgainAfterTheRelayRestartsAndRefreshesShortLifetimes) {
  dt::TurnServerOptions options;
  options.max_allocate_lifetime = std::chrono::seconds(2);
  dt::TurnServer server(options);
  DEVLINK_START_TURN_SERVER(server);
  // The 40 s limit at the end leaves room for the fixed 3 s pause, up to 10 s of polling and the
  // dials.
  run(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        EventLog log;
        auto opts = hosting(relay_for(server.info(), "host", "hostpw"), &log);
        opts.relay_timing.permission_refresh = std::chrono::seconds(1);
        auto host = co_await Endpoint::bind(ex, opts);
        CO_OK(host);
        EXPECT_EQ(host->address_record().relays.size(), 1u);
        CO_REQUIRE(host->address_record().relays.size() == 1u);
        auto serving = dt::echo_connections(*host);
        asio::co_spawn(ex, std::move(serving), asio::detached);
        const auto phone_options =
            dialling(std::vector<RelayServer>{relay_for(server.info(), "phone", "phonepw")});
        auto phone = co_await Endpoint::bind(ex, phone_options);
        CO_OK(phone);
        // Granted 2 s, refreshed every second: still the same allocation after 3 s.
        const AddressRecord first = host->address_record();
        co_await dt::pause(3s);
        // An unrefreshed allocation would have run out after 2 s. The equal record and the single
        // event together show it was kept, not lost and quietly replaced.
        EXPECT_EQ(host->address_record(), first);
        EXPECT_EQ(log.copy().size(), 1u);
        auto conn = co_await phone->dial(relay_only(first), dt::kTestAlpn);
        CO_OK(conn);
        conn->close(0, "");

        // A restarted relay has forgotten the allocation: the host notices at
        // its next refresh and allocates again.
        auto again = server.restart();
        CO_OK(again);
        for (int i = 0; i < 100; ++i) {
          auto events = log.copy();
          // The size matters as much as the kind: the log already ends in `allocated` from the
          // first bind, so checking the kind alone would end the loop before the host had noticed
          // the restart. Three events are the least that can show allocated, failed, allocated.
          if (events.size() >= 3 && events.back().kind == RelayEvent::Kind::allocated) break;
          co_await dt::pause(100ms);
        }
        auto events = log.copy();
        EXPECT_GE(events.size(), 3u);
        CO_REQUIRE(events.size() >= 3u);
        EXPECT_EQ(events[1].kind, RelayEvent::Kind::failed) << events[1].text;
        // Further failed tries may lie between the first failure and this one, so only the second
        // and the last event are pinned.
        EXPECT_EQ(events.back().kind, RelayEvent::Kind::allocated);
        EXPECT_EQ(host->address_record().relays.size(), 1u);
        CO_REQUIRE(host->address_record().relays.size() == 1u);
        // Uses the host's current record, since `first` describes the allocation that the restart
        // wiped out.
        auto redial = co_await phone->dial(relay_only(host->address_record()), dt::kTestAlpn);
        CO_OK(redial);
        const std::string text = "after the restart";
        auto echoed = co_await dt::round_trip(*redial, text);
        // A failed echo is recorded without ending the test here, so both endpoints are still
        // closed below.
        EXPECT_TRUE(echoed) << echoed.error();
        co_await phone->close();
        co_await host->close();
      },
      {.limit = std::chrono::seconds(40)});
}
#endif

}  // namespace
}  // namespace devlink::p2p
