// The command line of the built tool, with no host: malformed command lines
// exit 2 before anything runs, with a message that shows the user's bytes
// only escaped; --help exits 0 on every command.

#include <gtest/gtest.h>

#include "devlink/utf8.hpp"
#include "tool_run.hpp"

namespace kiv_link_test {
namespace {

// True when the text is valid UTF-8 and its only control character is the
// line feed that ends each line.
bool display_safe(const std::string& text) {
  if (!devlink::utf8::is_valid(text)) return false;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\n') || b == 0x7F) return false;
  }
  return true;
}

struct BadCase {
  const char* name;
  std::vector<std::string> args;
  std::string says = {};  // a part of the message, where it matters
  friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }
};

class BadCommandLine : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadCommandLine, ExitsWithTwo) {
  // A session that does not exist: nothing may get as far as needing one.
  std::vector<std::string> args = {"--session", "/nonexistent/kiv-link-session.json"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const ToolResult ran = run_tool(args);
  EXPECT_EQ(ran.code(), 2) << ran.err;
  EXPECT_EQ(ran.out, "");
  EXPECT_NE(ran.err, "");
  EXPECT_TRUE(display_safe(ran.err)) << ran.err;
  EXPECT_EQ(ran.err.find("no session"), std::string::npos) << ran.err;
  EXPECT_NE(ran.err.find(GetParam().says), std::string::npos) << ran.err;
}

const std::string kPayload =
    R"({"v":1,"node":"0000000000000000000000000000000000000000000000000000000000000001",)"
    R"("endpoint":"mobile-gw","token":"tok"})";

const BadCase kBadCases[] = {
    BadCase{"no_command", {}},
    BadCase{"unknown_command",
            {"frobnicate"},
            "unknown command 'frobnicate'; the commands are: pair, lookup, ping, list, send, "
            "history, snapshot, follow, drain, watch\n"},
    BadCase{"unknown_command_after_options",
            {"--json", "--timeout", "3", "pnig", "--json"},
            "unknown command 'pnig'"},
    BadCase{"terminal_sequence_as_command", {"\x1b]0;owned\x07"}},
    BadCase{"unknown_option", {"ping", "--bogus"}},
    BadCase{"history_without_endpoint", {"history"}},
    BadCase{"history_of_one_and_all", {"history", "star-1", "--all"}},
    BadCase{"negative_limit", {"history", "star-1", "--limit", "-1"}, "not a whole number"},
    BadCase{"limit_beyond_32_bits",
            {"history", "star-1", "--limit", "4294967296"},
            "not a whole number from 0 to 4294967295"},
    BadCase{"after_not_a_number", {"snapshot", "star-1", "--after", "x"}, "not a whole number"},
    BadCase{"negative_after",
            {"snapshot", "star-1", "--after", "-1"},
            "not a whole number from 0 to 18446744073709551615"},
    BadCase{"after_beyond_64_bits",
            {"snapshot", "star-1", "--after", "18446744073709551616"},
            "not a whole number"},
    BadCase{"send_without_body", {"send", "star-1"}},
    BadCase{"payload_not_json", {"send", "star-1", "hi", "--payload", "{\"a\":"}},
#ifndef _WIN32
    // A Windows command line is UTF-16: a text that is not UTF-8 cannot be
    // given to the tool there (the launcher refuses it before it starts).
    BadCase{"body_not_utf8", {"send", "star-1", "caf\xE9"}},
#endif
    BadCase{"zero_timeout", {"--timeout", "0", "ping"}},
    BadCase{"follow_without_endpoint", {"follow"}},
    BadCase{"pair_without_payload", {"pair", "--addr", "127.0.0.1:9", "--device", "d"}},
    BadCase{"pair_with_two_payloads",
            {"pair", kPayload, "--payload-file", "-", "--addr", "127.0.0.1:9", "--device", "d"}},
    BadCase{"pair_without_device", {"pair", kPayload, "--addr", "127.0.0.1:9"}},
    BadCase{"pair_with_an_empty_device",
            {"pair", kPayload, "--addr", "127.0.0.1:9", "--device", ""},
            "must not be empty"},
    BadCase{"pair_with_a_payload_that_is_none",
            {"pair", "{}", "--addr", "127.0.0.1:9", "--device", "d"}},
    BadCase{"pair_with_payload_version_2",
            {"pair", R"({"v":2,"node":"00","endpoint":"e","token":"t"})", "--addr", "127.0.0.1:9",
             "--device", "d"}},
    BadCase{"pair_with_a_host_name", {"pair", kPayload, "--addr", "localhost:9", "--device", "d"}},
    BadCase{"pair_with_a_bad_record",
            {"pair", kPayload, "--addr", R"({"id":"x"})", "--device", "d"}},
    BadCase{"pair_from_a_missing_file",
            {"pair", "--payload-file", "/nonexistent/pair-code.txt", "--addr", "127.0.0.1:9",
             "--device", "d"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, BadCommandLine, ::testing::ValuesIn(kBadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The payload's token never shows in a refusal, whatever is wrong with it.
TEST(BadCommandLine, PayloadRefusalDoesNotShowTheToken) {
  const std::string secret = "SECRET-token-abcdefghijklmnop";
  for (const std::string& payload :
       {R"({"v":1,"node":"00","endpoint":"e","token":")" + secret,
        R"({"v":1,"token":")" + secret + R"("})",
        R"({"v":7,"node":"00","endpoint":"e","token":")" + secret + R"("})"}) {
    const ToolResult ran = run_tool({"pair", payload, "--addr", "127.0.0.1:9", "--device", "d"});
    EXPECT_EQ(ran.code(), 2);
    EXPECT_EQ(ran.err.find("SECRET"), std::string::npos) << ran.err;
  }
}

class Help : public ::testing::TestWithParam<std::string> {};

TEST_P(Help, ExitsWithZeroAndShowsUsage) {
  std::vector<std::string> args;
  if (!GetParam().empty()) args.push_back(GetParam());
  args.push_back("--help");
  const ToolResult ran = run_tool(args);
  EXPECT_EQ(ran.code(), 0) << ran.err;
  EXPECT_NE(ran.out.find("Usage: kiv-link"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find(GetParam()), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Commands, Help,
                         ::testing::Values("", "pair", "ping", "list", "send", "history",
                                           "snapshot", "follow", "drain", "watch"),
                         [](const auto& info) {
                           return info.param.empty() ? std::string("tool") : info.param;
                         });

}  // namespace
}  // namespace kiv_link_test
