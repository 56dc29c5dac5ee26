// The log form of a decode failure: a text the peer sent (its token, maybe)
// is left out of a log line or cut short there, each cut whole characters;
// everything else in the message is kept as the peer gets it.

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "devlink/proto/json.hpp"
#include "devlink/utf8.hpp"

namespace devlink::proto {
namespace {

template <class Message>
DecodeError refusal(const Result<Message, DecodeError>& decoded) {
  EXPECT_FALSE(decoded) << "decoded";
  return decoded ? DecodeError("decoded") : decoded.error();
}

struct LogCase {
  const char* name;
  friend void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }
  DecodeError error;
  std::string logged;
};

class LoggableDecodeError : public ::testing::TestWithParam<LogCase> {};

TEST_P(LoggableDecodeError, KeepsThePeersInputOutOrShort) {
  const std::string logged = loggable(GetParam().error);
  EXPECT_EQ(logged, GetParam().logged);
  EXPECT_TRUE(utf8::is_valid(logged)) << logged;
}

const std::string kKinds =
    "`pair`, `ping`, `list-endpoints`, `send`, `digest-snapshot`, `digest-follow`, "
    "`history-fetch`, `history-fetch-all`, `spool-drain`";
const std::string kToken = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE";
const std::string kE = "\xC3\xA9";  // é, two bytes

INSTANTIATE_TEST_SUITE_P(
    Cases, LoggableDecodeError,
    ::testing::Values(
        LogCase{"short_tag_kept_whole", refusal(decode_request(R"({"rpc":"reboot","token":"t"})")),
                "unknown variant `reboot` for `rpc`, expected one of " + kKinds},
        // Only the peer's text is cut: the kinds named after it stay whole.
        LogCase{"token_as_tag_cut",
                refusal(decode_request(R"({"rpc":")" + kToken + R"(","token":"t"})")),
                "unknown variant `AbCdEfGhIjKl...` for `rpc`, expected one of " + kKinds},
        LogCase{"cut_before_a_split_character",
                refusal(decode_request(R"({"rpc":"a)" + kE + kE + kE + kE + kE + kE + kE +
                                       R"(","token":"t"})")),
                "unknown variant `a" + kE + kE + kE + kE + kE + "...` for `rpc`, expected one of " +
                    kKinds},
        LogCase{
            "value_not_allowed_cut",
            refusal(decode_response(
                R"({"result":"history","entries":[{"ts_ms":1,"dir":"sideways-and-back","from":"f","body":"b"}]})")),
            R"(invalid value for `entries[0].dir`: expected "in" or "out", found "sideways-and...")"},
        LogCase{"no_input_quoted", refusal(decode_request(R"({"rpc":"ping"})")),
                "missing field `token`"},
        LogCase{
            "reader_quote_left_out", refusal(decode_request(R"({"rpc":"ping","token":")" + kToken)),
            "parse error at line 1, column 67: syntax error while parsing value - invalid string: "
            "missing closing quote"},
        LogCase{"long_message_bounded", DecodeError(std::string(250, 'm')),
                std::string(200, 'm') + "..."},
        LogCase{"bound_before_a_split_character", DecodeError(std::string(199, 'm') + kE),
                std::string(199, 'm') + "..."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace devlink::proto
