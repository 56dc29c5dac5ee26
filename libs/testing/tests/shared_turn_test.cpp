// The shared TURN server every relay test asks for: on Linux one of the
// program's own, on Windows the CTest fixture's, read from its file.

#include "devlink/testing/shared_turn.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "devlink/testing/stun_probe.hpp"

namespace devlink::testing {
namespace {

using namespace std::chrono_literals;

TEST(SharedTurnServer, AnswersAndStaysTheSameForTheWholeProgram) {
  DEVLINK_REQUIRE_SHARED_TURN(turn);
  EXPECT_TRUE(stun_binding_answered(turn.address, 2s));
  EXPECT_FALSE(turn.realm.empty());
  EXPECT_FALSE(turn.users.empty());
  DEVLINK_REQUIRE_SHARED_TURN(again);
  EXPECT_EQ(again.address, turn.address);
}

enum class Outcome { Server, Skip, Fail };

struct FileCase {
  const char* name;
  const char* text;
  Outcome outcome;
};

class TurnFileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(TurnFileTest, Reads) {
  const auto read = parse_turn_file(GetParam().text);
  switch (GetParam().outcome) {
    case Outcome::Server:
      ASSERT_TRUE(read) << read.error().reason;
      EXPECT_EQ(read->realm, "devlink-test");
      ASSERT_EQ(read->users.size(), 2u);
      EXPECT_EQ(read->users[1].name, "phone");
      EXPECT_EQ(read->users[1].password, "ph:pw");  // only the first colon splits
      EXPECT_EQ(read->address.port(), 3478);
      break;
    case Outcome::Skip:
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().skip);
      EXPECT_FALSE(read.error().reason.empty());
      break;
    case Outcome::Fail:
      ASSERT_FALSE(read);
      EXPECT_FALSE(read.error().skip);
      break;
  }
}

#define USERS "realm=devlink-test\nuser=host:hostpw\nuser=phone:ph:pw\n"

INSTANTIATE_TEST_SUITE_P(
    Files, TurnFileTest,
    ::testing::Values(
        FileCase{"Whole", "address=127.0.0.1:3478\n" USERS, Outcome::Server},
        FileCase{"CarriageReturnsAndBlankLines",
                 "\r\naddress=127.0.0.1:3478\r\nrealm=devlink-test\r\nuser=host:hostpw\r\n"
                 "user=phone:ph:pw",
                 Outcome::Server},
        FileCase{"IPv6", "address=[::1]:3478\n" USERS, Outcome::Server},
        FileCase{"Unavailable", "unavailable=turnserver is not installed\n", Outcome::Skip},
        FileCase{"Empty", "", Outcome::Fail}, FileCase{"NoAddress", USERS, Outcome::Fail},
        FileCase{"NoPort", "address=127.0.0.1\n" USERS, Outcome::Fail},
        FileCase{"PortZero", "address=127.0.0.1:0\n" USERS, Outcome::Fail},
        FileCase{"PortTooLarge", "address=127.0.0.1:65536\n" USERS, Outcome::Fail},
        FileCase{"PortWithTrailingText", "address=127.0.0.1:3478x\n" USERS, Outcome::Fail},
        FileCase{"NotAnIp", "address=localhost:3478\n" USERS, Outcome::Fail},
        FileCase{"NoRealm", "address=127.0.0.1:3478\nuser=host:hostpw\n", Outcome::Fail},
        FileCase{"NoUser", "address=127.0.0.1:3478\nrealm=devlink-test\n", Outcome::Fail},
        FileCase{"UserWithoutPassword", "address=127.0.0.1:3478\n" USERS "user=host\n",
                 Outcome::Fail},
        FileCase{"LineWithoutEquals", "address=127.0.0.1:3478\n" USERS "garbage\n", Outcome::Fail},
        FileCase{"UnknownKey", "address=127.0.0.1:3478\n" USERS "port=1\n", Outcome::Fail}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace devlink::testing
