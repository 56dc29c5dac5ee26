// knotd as a test's own DNS server, seen through Knot's own tools (kdig,
// knsupdate): it serves its zone over UDP and TCP, takes updates signed with
// its key and refuses what its access list does not allow, is gone from its
// port while stopped, comes back there with the updates it took, and two of
// them run side by side with keys of their own.

#include "devlink/testing/dns_server.hpp"

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "devlink/process/child.hpp"
#include "devlink/testing/dns_probe.hpp"
#include "devlink/testing/find_program.hpp"
#include "devlink/testing/scoped_dir.hpp"

namespace devlink::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr const char* kSoa = "ns.nodes.test. hostmaster.nodes.test. 1 3600 600 86400 60\n";

class DnsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kdig_ = find_program("kdig");
    knsupdate_ = find_program("knsupdate");
    if (!kdig_ || !knsupdate_) {
      GTEST_SKIP() << "kdig or knsupdate is not installed (Debian package knot-dnsutils)";
    }
  }

  enum class Over { Udp, Tcp };

  struct Question {
    std::string name, type;
  };

  // kdig's short form of the answers to `questions`, asked in one run (each
  // run of a tool costs tens of milliseconds), one record a line; empty for
  // none.
  std::string query(const DnsServer& server, const std::vector<Question>& questions,
                    Over over = Over::Udp) {
    process::LaunchOptions kdig;
    kdig.program = kdig_->string();
    kdig.args = {"@127.0.0.1", "-p",         std::to_string(server.address().port()),
                 "+short",     "+timeout=1", "+retry=0"};
    if (over == Over::Tcp) kdig.args.push_back("+tcp");
    for (const Question& q : questions) {
      kdig.args.push_back(q.name);
      kdig.args.push_back(q.type);
    }
    auto ran = process::run_captured(kdig, {.timeout = 5s});
    if (!ran) {
      ADD_FAILURE() << ran.error();
      return {};
    }
    EXPECT_TRUE(ran->status.success()) << ran->status.text() << ": " << ran->err;
    return ran->out;
  }

  // Whether the server accepted one update of `zone` signed with `key`
  // ("algorithm:name:base64 secret").
  bool update(const DnsServer& server, const std::string& zone, const std::string& key,
              const std::string& change) {
    const std::filesystem::path commands = scratch_.path() / "update.txt";
    {
      std::ofstream out(commands, std::ios::trunc);
      out << "server 127.0.0.1 " << server.address().port() << "\n"
          << "zone " << zone << ".\n"
          << "origin " << zone << ".\n"
          << "ttl 60\n"
          << change << "\n"
          << "send\n";
    }
    process::LaunchOptions knsupdate;
    knsupdate.program = knsupdate_->string();
    knsupdate.args = {"-y", key, commands.string()};
    auto ran = process::run_captured(knsupdate, {.timeout = 5s});
    if (!ran) {
      ADD_FAILURE() << ran.error();
      return false;
    }
    return ran->status.success();
  }

  std::optional<std::filesystem::path> kdig_, knsupdate_;
  ScopedDir scratch_{per_test_path("dns-server-test")};
};

// Nothing holds the port for UDP, nor listens on it for TCP.
void expect_port_free(const asio::ip::udp::endpoint& address) {
  asio::io_context io;
  boost::system::error_code ec;
  asio::ip::udp::socket datagrams(io);
  datagrams.open(asio::ip::udp::v4(), ec);
  if (!ec) datagrams.bind(address, ec);
  EXPECT_FALSE(ec) << "UDP " << ec.message();
  asio::ip::tcp::socket stream(io);
  stream.open(asio::ip::tcp::v4(), ec);
  // Allowed past connections of kdig's in TIME_WAIT, not past a listener.
  if (!ec) stream.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) stream.bind(asio::ip::tcp::endpoint(address.address(), address.port()), ec);
  EXPECT_FALSE(ec) << "TCP " << ec.message();
}

TEST_F(DnsServerTest, ServesItsZoneKeepsSignedUpdatesAcrossAStopAndIsGoneWhileStopped) {
  DnsServer server;
  DEVLINK_START_DNS_SERVER(server);
  EXPECT_EQ(query(server, {{"nodes.test", "SOA"}}), kSoa);
  EXPECT_EQ(query(server, {{"nodes.test", "SOA"}}, Over::Tcp), kSoa);

  EXPECT_TRUE(update(server, "nodes.test", server.key_setting(), R"(add host1 TXT "v=1" "ts=7")"));
  EXPECT_EQ(query(server, {{"host1.nodes.test", "TXT"}}), "\"v=1\" \"ts=7\"\n");

  const auto address = server.address();
  server.stop();
  EXPECT_FALSE(server.running());
  EXPECT_FALSE(dns_soa_answered(address, "nodes.test", 200ms));
  expect_port_free(address);

  DEVLINK_START_DNS_SERVER(server);
  EXPECT_EQ(server.address(), address);
  EXPECT_EQ(query(server, {{"host1.nodes.test", "TXT"}}), "\"v=1\" \"ts=7\"\n");
}

TEST_F(DnsServerTest, RefusesWhatItsAccessListDoesNotAllow) {
  DnsServer server;
  DEVLINK_START_DNS_SERVER(server);
  const DnsServer stranger;  // never started: only its fresh secret is used
  const std::string secret = server.secret_base64();
  struct Case {
    const char* name;
    std::string key;
    std::string change;
  };
  const std::vector<Case> cases = {
      {"WrongSecret", "hmac-sha256:hostkey:" + stranger.secret_base64(), R"(add a TXT "x")"},
      {"UnknownKeyName", "hmac-sha256:otherkey:" + secret, R"(add b TXT "x")"},
      {"OtherAlgorithm", "hmac-sha512:hostkey:" + secret, R"(add c TXT "x")"},
      {"TypeOtherThanTxt", server.key_setting(), "add d A 127.0.0.2"},
      {"TheApex", server.key_setting(), R"(add @ TXT "x")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(update(server, "nodes.test", c.key, c.change));
  }
  // The serial, still 1, tells that none of them changed the zone.
  EXPECT_EQ(query(server, {{"nodes.test", "SOA"}}), kSoa);
}

TEST_F(DnsServerTest, TwoRunSideBySideWithPortsZonesAndKeysOfTheirOwn) {
  DnsServer first;
  DnsServer second({.zone = "other.test", .key_name = "k2"});
  DEVLINK_START_DNS_SERVER(first);
  DEVLINK_START_DNS_SERVER(second);
  EXPECT_NE(first.address().port(), second.address().port());
  EXPECT_NE(first.secret(), second.secret());
  // The second serves only its own zone (knotd refuses a question for a
  // zone it does not serve: no record).
  EXPECT_EQ(query(second, {{"other.test", "SOA"}, {"nodes.test", "SOA"}}),
            "ns.other.test. hostmaster.other.test. 1 3600 600 86400 60\n");

  EXPECT_EQ(second.key_setting(), "hmac-sha256:k2:" + second.secret_base64());
  EXPECT_TRUE(update(second, "other.test", second.key_setting(), R"(add h TXT "two")"));
  EXPECT_FALSE(update(second, "other.test", "hmac-sha256:k2:" + first.secret_base64(),
                      R"(add i TXT "one")"));
  EXPECT_EQ(query(second, {{"h.other.test", "TXT"}, {"i.other.test", "TXT"}}), "\"two\"\n");
}

// The text a signer holds is the bytes the tests sign with.
TEST_F(DnsServerTest, ItsSecretTextIsTheBase64OfItsSecretBytes) {
  const DnsServer server;
  const std::string& text = server.secret_base64();
  ASSERT_EQ(text.size(), 44u);  // 32 bytes: ten groups of three and two left over
  EXPECT_EQ(text.back(), '=');
  const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> decoded;
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    if (c == '=') break;
    const auto value = digits.find(c);
    ASSERT_NE(value, std::string::npos) << c;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      decoded.push_back(static_cast<std::uint8_t>(bits >> held));
    }
  }
  EXPECT_EQ(decoded, std::vector<std::uint8_t>(server.secret().begin(), server.secret().end()));
}

TEST_F(DnsServerTest, AStartOnAPortTakenMeanwhileFailsAtOnceQuotingKnotdsLog) {
  DnsServer server;
  DEVLINK_START_DNS_SERVER(server);
  server.stop();
  asio::io_context io;
  asio::ip::udp::socket squatter(io, server.address());

  const auto before = std::chrono::steady_clock::now();
  auto started = server.start();
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().skip);
  EXPECT_FALSE(server.running());
  EXPECT_LT(std::chrono::steady_clock::now() - before, server.options().start_timeout);
  EXPECT_NE(started.error().reason.find("cannot bind"), std::string::npos)
      << started.error().reason;

  squatter.close();
  DEVLINK_START_DNS_SERVER(server);
}

TEST_F(DnsServerTest, ANameThatCannotStandInItsConfigurationIsRefusedBeforeItRuns) {
  DnsServer server({.zone = "nodes.test\"\n  - domain: x"});
  auto started = server.start();
  if (!started && started.error().skip) GTEST_SKIP() << started.error().reason;
  ASSERT_FALSE(started);
  EXPECT_FALSE(server.running());
  EXPECT_EQ(server.log(), "");
}

}  // namespace
}  // namespace devlink::testing
