// The host's command line as a user meets it: the usage on request, and the
// gateway's name held to a short printable text before anything is created.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/host_process.hpp"
#include "harness/test_dir.hpp"

namespace kiv_host_test {
namespace {

// One place on the command line where help can be asked for. PrintTo makes a failing case show its
// name instead of the struct's bytes.
struct HelpCase {
  const char* name;
  std::vector<std::string> args;
  friend void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.name; }
};

class HelpRequest : public ::testing::TestWithParam<HelpCase> {};

TEST_P(HelpRequest, PrintsTheUsageAndSucceeds) {
  auto r = run_host_command(GetParam().args);
  EXPECT_EQ(r.status.code, 0) << r.err;
  // rfind from position 0 matches only at the very start, so nothing may be printed before the
  // usage.
  EXPECT_EQ(r.out.rfind("usage: kiv-mobile-host pair-code", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("--max-connections"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

// The case names become part of the test names, where gtest accepts only letters, digits and
// underscores, and no duplicates.
INSTANTIATE_TEST_SUITE_P(
    Places, HelpRequest,
    ::testing::Values(HelpCase{"Alone", {"--help"}}, HelpCase{"AfterRun", {"run", "--help"}},
                      HelpCase{"AfterPairCode", {"pair-code", "-h"}},
                      HelpCase{"AfterAFlag", {"run", "--id", "mobile-gw", "--help"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct IdCase {
  const char* name;
  std::string id;
  bool accepted;
  friend void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }
};

class GatewayName : public ::testing::TestWithParam<IdCase> {};

// A refused name must exit with code 2, give its reason on standard error only and leave no state
// directory behind; an accepted one must only succeed.
TEST_P(GatewayName, IsAShortPrintableText) {
  ScopedDir scratch{"cli"};
  const auto state = scratch.path / "state";
  auto r = run_pair_code(state, GetParam().id);
  if (GetParam().accepted) {
    EXPECT_EQ(r.status.code, 0) << r.err;
    return;
  }
  EXPECT_EQ(r.status.code, 2) << r.err;
  EXPECT_NE(r.err.find("--id must be a printable name of at most 64 bytes"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(state)) << "a refused command line created state";
}

// The limit counts bytes, so the cases sit on both sides of it at 64 and 65. The shorter refused
// names each hold something not printable: a C0 or C1 control, a bidirectional override, a line
// separator or ill-formed UTF-8. The override's literal is split because the hex escape would
// otherwise swallow the digit after it.
const std::vector<IdCase> kIds = {
    {"Plain", "mobile-gw", true},
    {"Space", "mobile gw", true},
    {"NonAscii", "B\xC3\xBCro gateway", true},
    {"LongestAllowed", std::string(64, 'g'), true},
    {"OneByteTooLong", std::string(65, 'g'), false},
    {"Long", std::string(1000, 'g'), false},
    {"LineFeed", "mobile\ngw", false},
    {"Escape", "gw\x1b[31m", false},
    {"C1Control", "gw\xC2\x85", false},
    {"RightToLeftOverride",
     "gw\xE2\x80\xAE"
     "1-elibom",
     false},
    {"LineSeparator", "gw\xE2\x80\xA8x", false},
#ifndef _WIN32  // a Windows command line is UTF-16: ill-formed bytes cannot travel in it
    {"IllFormed", "gw\xff", false},
#endif
};

INSTANTIATE_TEST_SUITE_P(Names, GatewayName, ::testing::ValuesIn(kIds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv_host_test
