// coturn as a test's own TURN server: it answers once started with every
// form of options it is given, comes back on the same port after a restart,
// is gone after a stop, and keeps what it writes in its scratch folder.

#include "devlink/testing/turn_server.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "devlink/testing/stun_probe.hpp"

namespace devlink::testing {
namespace {

using namespace std::chrono_literals;

class TurnServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!find_turnserver()) GTEST_SKIP() << "turnserver is not installed (Debian package coturn)";
  }
};

TEST_F(TurnServerTest, AnswersComesBackOnItsPortAfterARestartAndIsGoneAfterAStop) {
  TurnServer server;
  auto started = server.start();
  ASSERT_TRUE(started) << started.error();
  const auto address = server.address();
  const pid_t first = server.pid();
  EXPECT_TRUE(stun_binding_answered(address, 2s));

  auto restarted = server.restart();
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_EQ(server.address(), address);
  EXPECT_NE(server.pid(), first);  // a new process, not the old one left running
  EXPECT_TRUE(stun_binding_answered(address, 2s));

  server.stop();
  EXPECT_FALSE(server.running());
  EXPECT_FALSE(stun_binding_answered(address, 300ms));
}

TEST_F(TurnServerTest, WritesItsPidFileAndUserDatabaseInItsScratchFolder) {
  TurnServer server;
  auto started = server.start();
  ASSERT_TRUE(started) << started.error();
  const auto folder = server.log_path().parent_path();
  std::ifstream pid_file(folder / "turnserver.pid");
  pid_t written = 0;
  pid_file >> written;
  EXPECT_EQ(written, server.pid());
  EXPECT_TRUE(std::filesystem::exists(folder / "turndb"));
  EXPECT_TRUE(std::filesystem::exists(server.log_path()));
}

struct OptionsCase {
  const char* name;
  TurnServerOptions options;
};

OptionsCase shared_secret() {
  OptionsCase c{"SharedSecret", {}};
  c.options.shared_secret = "north";
  return c;
}

OptionsCase short_lifetimes() {
  OptionsCase c{"ShortLifetimes", {}};
  c.options.max_allocate_lifetime = 120s;
  c.options.permission_lifetime = 30s;
  c.options.channel_lifetime = 60s;
  return c;
}

OptionsCase verbose_with_one_relay_port() {
  OptionsCase c{"VerboseWithOneRelayPort", {}};
  c.options.verbose = true;
  c.options.relay_ports = 1;
  return c;
}

// Each form of the command line it builds is one coturn accepts: a mistyped
// option makes coturn exit at once, and start() fails.
class TurnServerOptionsTest : public TurnServerTest,
                              public ::testing::WithParamInterface<OptionsCase> {};

TEST_P(TurnServerOptionsTest, Answers) {
  TurnServer server(GetParam().options);
  auto started = server.start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(stun_binding_answered(server.address(), 2s));
}

INSTANTIATE_TEST_SUITE_P(Forms, TurnServerOptionsTest,
                         ::testing::Values(OptionsCase{"StaticUsers", {}}, shared_secret(),
                                           short_lifetimes(), verbose_with_one_relay_port()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TurnServerTest, AServerThatEndsAtOnceIsAFailedStartNotAWait) {
  TurnServerOptions options;
  options.extra_args = {"--no-such-option"};
  TurnServer server(options);
  const auto before = std::chrono::steady_clock::now();
  auto started = server.start();
  EXPECT_FALSE(started);
  EXPECT_FALSE(server.running());
  // Three ports tried, each given up when coturn exits, not at start_timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - before, server.options().start_timeout);
}

TEST_F(TurnServerTest, RestartNeedsAServerThatHasAnswered) {
  TurnServer server;
  EXPECT_FALSE(server.restart());
  EXPECT_FALSE(server.running());
}

}  // namespace
}  // namespace devlink::testing
