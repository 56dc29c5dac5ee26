#pragma once
// The TURN server a test program's relay tests share, and how a test asks
// for it:
//
//   TEST(Relay, Allocates) {
//     DEVLINK_REQUIRE_SHARED_TURN(turn);  // skips or fails as below
//     ... turn.address, turn.realm, turn.users ...
//   }
//
// Where it comes from:
//  - DEVLINK_TEST_TURN_FILE set (on any system): the server that file
//    describes. On Windows this is the only way: the tests run under wine and
//    cannot start a Linux program, so CTest runs one coturn for the whole run
//    (the devlink_turn fixture, see devlink_add_gtest's TURN option in
//    cmake/devlink.cmake and cmake/tests/turn-fixture) and sets the variable.
//  - otherwise, on Linux: a TurnServer (turn_server.hpp) with the default
//    options, started on first use and stopped when the program ends. Ask
//    from the test's main thread: the server dies with the thread that
//    started it.
// The first answer, server or failure, is kept for the rest of the program.
// A test that stops or restarts its server starts a TurnServer of its own.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "devlink/result.hpp"
#include "devlink/testing/turn_info.hpp"

namespace devlink::testing {

// The environment variable naming the fixture's file.
inline constexpr const char* kTurnFileVariable = "DEVLINK_TEST_TURN_FILE";

struct TurnUnavailable {
  // True: no server can be had here (turnserver is not installed, no fixture
  // on Windows) and the test skips. False: one should be there and is not
  // (it did not start, the file is broken, it does not answer): the test fails.
  bool skip = false;
  std::string reason;
};

Result<TurnServerInfo, TurnUnavailable> shared_turn_server();

// The fixture's file: one "key=value" per line, in any order:
//   address=127.0.0.1:3478   the listening socket ("[::1]:3478" for IPv6)
//   realm=devlink-test
//   user=host:hostpw          one line per user, at least one
// or, where no server could be started, only
//   unavailable=<why>         (a skip with that reason)
Result<TurnServerInfo, TurnUnavailable> parse_turn_file(std::string_view text);

}  // namespace devlink::testing

// Declares `var` (a const TurnServerInfo&) in a test body, or ends the test:
// skipped when no server can be had here, failed when one should be.
#define DEVLINK_REQUIRE_SHARED_TURN(var)                                                       \
  const auto var##_shared = ::devlink::testing::shared_turn_server();                          \
  if (!var##_shared && var##_shared.error().skip) GTEST_SKIP() << var##_shared.error().reason; \
  ASSERT_TRUE(var##_shared) << var##_shared.error().reason;                                    \
  const ::devlink::testing::TurnServerInfo& var = *var##_shared
