// The addresses an endpoint advertises: which of the system's interface
// addresses are chosen and in what order, and an endpoint's record for
// unspecified and concrete bind addresses, each of its addresses dialled.

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "devlink/testing/co_assert.hpp"
#include "devlink/testing/echo.hpp"
#include "devlink/testing/linked_pair.hpp"
#include "devlink/testing/run.hpp"
#include "local_addresses.hpp"

namespace devlink::p2p::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace devlink::testing;

std::vector<asio::ip::address> addresses(const std::vector<std::string>& texts) {
  std::vector<asio::ip::address> out;
  for (const auto& t : texts) out.push_back(asio::ip::make_address(t));
  return out;
}

// "10.0.0.1" ... "10.0.0.<n>", then "127.0.0.1" ... "127.0.0.<loopbacks>".
std::vector<std::string> numbered(int n, int loopbacks) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back("10.0.0." + std::to_string(i));
  for (int i = 1; i <= loopbacks; ++i) out.push_back("127.0.0." + std::to_string(i));
  return out;
}

struct ChoiceCase {
  const char* name;
  bool v4;
  std::vector<std::string> listed;
  std::vector<std::string> advertised;
  friend void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }
};

class AdvertisedAddresses : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(AdvertisedAddresses, AreTheUsableOnesLoopbackLast) {
  const ChoiceCase& c = GetParam();
  EXPECT_EQ(detail::advertised_addresses(addresses(c.listed), c.v4), addresses(c.advertised));
}

INSTANTIATE_TEST_SUITE_P(
    Table, AdvertisedAddresses,
    ::testing::Values(
        ChoiceCase{"SystemOrderWithLoopbackLast",
                   true,
                   {"127.0.0.1", "192.0.2.2", "10.1.2.3", "127.0.0.2"},
                   {"192.0.2.2", "10.1.2.3", "127.0.0.1", "127.0.0.2"}},
        // The edges of 169.254.0.0/16 on both sides.
        ChoiceCase{"Ipv4LeavesOutLinkLocalUnspecifiedMulticastAndIpv6",
                   true,
                   {"169.254.0.1", "169.254.255.254", "169.253.255.255", "169.255.0.1", "0.0.0.0",
                    "224.0.0.251", "fd00::2", "192.0.2.2", "127.0.0.1"},
                   {"169.253.255.255", "169.255.0.1", "192.0.2.2", "127.0.0.1"}},
        // fe80::/10 ends at febf::; fec0:: is past it.
        ChoiceCase{"Ipv6LeavesOutLinkLocalUnspecifiedMulticastMappedAndIpv4",
                   false,
                   {"fe80::fc:ff:fe00:1", "febf::1", "fec0::1", "::", "ff02::1", "::ffff:192.0.2.2",
                    "192.0.2.2", "::1", "fd00::2", "2001:db8::1"},
                   {"fec0::1", "fd00::2", "2001:db8::1", "::1"}},
        ChoiceCase{"EachAddressOnce",
                   true,
                   {"192.0.2.2", "127.0.0.1", "192.0.2.2", "127.0.0.1"},
                   {"192.0.2.2", "127.0.0.1"}},
        ChoiceCase{"NothingListedGivesIpv4Loopback", true, {}, {"127.0.0.1"}},
        ChoiceCase{"OnlyLinkLocalListedGivesIpv6Loopback", false, {"fe80::1"}, {"::1"}},
        ChoiceCase{"LoopbackAddedWhenNotListed", true, {"192.0.2.2"}, {"192.0.2.2", "127.0.0.1"}},
        ChoiceCase{"ManyInterfacesKeepTheFirstAndLoopback", true, numbered(20, 1),
                   [] {
                     auto v = numbered(15, 0);
                     v.push_back("127.0.0.1");
                     return v;
                   }()},
        ChoiceCase{"ManyLoopbacksCutFromTheEnd", true, numbered(10, 10), numbered(10, 6)}),
    [](const auto& info) { return std::string(info.param.name); });

// Why an IPv6 socket cannot be bound here, or nothing when it can.
std::optional<std::string> no_ipv6() {
  asio::io_context io;
  asio::ip::udp::socket s(io);
  boost::system::error_code ec;
  s.open(asio::ip::udp::v6(), ec);
  if (!ec) s.bind({asio::ip::address_v6::any(), 0}, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

// The address this machine would send from to an address outside it (a
// documentation range: a UDP connect only asks the routing table, nothing
// is sent), or nothing without such a route: an interface address found
// without the code under test.
std::optional<asio::ip::address> routed_source(bool v4) {
  asio::io_context io;
  asio::ip::udp::socket s(io);
  const asio::ip::udp::endpoint outside(asio::ip::make_address(v4 ? "198.51.100.1" : "2001:db8::1"),
                                        9);
  boost::system::error_code ec;
  s.open(outside.protocol(), ec);
  if (!ec) s.connect(outside, ec);
  if (ec) return std::nullopt;
  auto local = s.local_endpoint(ec);
  if (ec) return std::nullopt;
  return local.address();
}

bool link_local(const asio::ip::address& ip) {
  if (ip.is_v4()) return (ip.to_v4().to_uint() >> 16) == 0xa9feu;  // 169.254.0.0/16
  return ip.to_v6().is_link_local();
}

struct BindCase {
  const char* name;
  const char* bind;
  friend void PrintTo(const BindCase& c, std::ostream* os) { *os << c.bind; }
};

class BoundEndpoint : public ::testing::TestWithParam<BindCase> {};

// The record an endpoint hands out: for an unspecified bind address every
// interface's concrete address of that family with the bound port, loopback
// last; for a concrete one that address alone. Each address in it must
// reach the endpoint: on this machine the interfaces' addresses are local,
// so the traffic stays here.
TEST_P(BoundEndpoint, RecordListsAddressesThatEachReachIt) {
  const auto bind = asio::ip::make_address(GetParam().bind);
  if (bind.is_v6()) {
    if (auto why = no_ipv6()) GTEST_SKIP() << "no IPv6 on this system: " << *why;
  }
  run([bind](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto options = acceptor_options();
    options.bind_address = SocketAddress(bind, 0);
    auto server = co_await Endpoint::bind(ex, options);
    CO_OK(server);
    const AddressRecord record = server->address_record();
    SCOPED_TRACE(record.to_json());
    CO_REQUIRE(!record.addrs.empty());
    const unsigned short port = record.addrs[0].port();
    EXPECT_NE(port, 0);
    if (bind.is_unspecified()) {
      for (const auto& a : record.addrs) {
        const auto ip = a.address();
        EXPECT_EQ(ip.is_v4(), bind.is_v4()) << ip;
        EXPECT_FALSE(ip.is_unspecified() || ip.is_multicast() || link_local(ip)) << ip;
        EXPECT_EQ(a.port(), port) << ip;
        EXPECT_EQ(std::count(record.addrs.begin(), record.addrs.end(), a), 1) << ip;
      }
      EXPECT_TRUE(std::is_partitioned(record.addrs.begin(), record.addrs.end(),
                                      [](const auto& a) { return !a.address().is_loopback(); }));
      const auto loopback = bind.is_v4() ? asio::ip::address(asio::ip::address_v4::loopback())
                                         : asio::ip::address(asio::ip::address_v6::loopback());
      EXPECT_EQ(record.addrs.back().address(), loopback);
      // Not just loopback: the address a peer elsewhere would see is there.
      if (auto source = routed_source(bind.is_v4()); source && !link_local(*source)) {
        EXPECT_NE(std::find(record.addrs.begin(), record.addrs.end(), SocketAddress(*source, port)),
                  record.addrs.end())
            << *source;
      }
    } else {
      EXPECT_EQ(record.addrs, std::vector<SocketAddress>{SocketAddress(bind, port)});
    }

    asio::co_spawn(ex, echo_connections(*server), asio::detached);
    EndpointOptions dialler_options;
    dialler_options.handshake_timeout = 2s;
    auto client = co_await Endpoint::bind(ex, dialler_options);
    CO_OK(client);
    // The record as handed out, then each of its addresses alone.
    std::vector<AddressRecord> dialled = {record};
    for (const auto& a : record.addrs) dialled.push_back(AddressRecord{record.id, {}, {a}});
    for (const auto& target : dialled) {
      const std::string what = target.to_json();
      auto conn = co_await client->dial(target, kTestAlpn);
      if (!conn) {
        ADD_FAILURE() << what << ": " << conn.error().text;
        continue;
      }
      auto back = co_await round_trip(*conn, what);
      if (back) {
        EXPECT_EQ(*back, what);
      } else {
        ADD_FAILURE() << what << ": " << back.error();
      }
      conn->close(0, "");
    }
    co_await client->close();
    co_await server->close();
  });
}

INSTANTIATE_TEST_SUITE_P(Table, BoundEndpoint,
                         ::testing::Values(BindCase{"AnyIpv4", "0.0.0.0"},
                                           BindCase{"AnyIpv6", "::"},
                                           BindCase{"Ipv4Loopback", "127.0.0.1"},
                                           BindCase{"Ipv6Loopback", "::1"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace devlink::p2p::test
