/*
 * Runs JSON texts through read_value and json::read and checks which are accepted and how a
 * refusal is described. The first two case tables see only the message string that read_value
 * passes on; the third reads into its own DomBuilder to reach the ReadError fields. A last test
 * checks the tree and the duplicate name a builder holds after a successful read.
 */
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "devlink/json/dom.hpp"
#include "devlink/utf8.hpp"

namespace devlink::json {
namespace {

using namespace std::string_literals;

struct TextCase {
  const char* name;
  // Cases with a NUL byte use the s suffix, since converting a plain literal to std::string would
  // stop at the first NUL.
  std::string text;
  std::string message_part;  // empty: the text is one JSON value
  friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
};

class OneValue : public ::testing::TestWithParam<TextCase> {};

// A raw NUL byte is no JSON whitespace and may not appear inside a string, so
// a text holding one is refused wherever it lies.
TEST_P(OneValue, AcceptsExactlyOneValueWithWhitespaceAround) {
  auto read = read_value(GetParam().text);
  if (GetParam().message_part.empty()) {
    // The text after << is evaluated only when the check fails, so error() is not called on a
    // Result that holds a value, which its assert forbids.
    EXPECT_TRUE(read) << read.error();
    return;
  }
  ASSERT_FALSE(read) << read->dump();
  EXPECT_NE(read.error().find(GetParam().message_part), std::string::npos) << read.error();
}

INSTANTIATE_TEST_SUITE_P(
    Texts, OneValue,
    ::testing::Values(
        TextCase{"object_with_newline", "{\"a\":1}\n", ""},
        TextCase{"escaped_nul_in_string", R"({"a":"x\u0000y"})", ""},
        TextCase{"nul_then_garbage_after_object", "{\"result\":\"pong\"}\0garbage"s,
                 "line 1, column 18: syntax error while parsing value - unexpected NUL byte"},
        TextCase{"nul_alone_after_object", "{}\0"s, "unexpected NUL byte"},
        TextCase{"nul_after_number", "12\0"s, "unexpected NUL byte"},
        TextCase{"nul_after_whitespace_on_line_2", "[]\n \0"s, "line 2, column 2"},
        TextCase{"nul_before_value", "\0{}"s, "syntax error"},
        TextCase{"nul_inside_object", "{\"a\":1\0}"s, "syntax error"},
        TextCase{"raw_nul_inside_string", "{\"a\":\"x\0y\"}"s, "control character U+0000"},
        TextCase{"second_value", "{} {}", "syntax error"}, TextCase{"empty", "", "syntax error"},
        TextCase{"byte_order_mark_before_object", "\xEF\xBB\xBF{}",
                 "line 1, column 1: syntax error while parsing value - unexpected byte-order mark"},
        TextCase{"byte_order_mark_before_number",
                 "\xEF\xBB\xBF"
                 "1",
                 "byte-order mark"},
        TextCase{"byte_order_mark_after_value", "{}\xEF\xBB\xBF", "syntax error"},
        TextCase{"byte_order_mark_inside_string", "[\"\xEF\xBB\xBF\"]", ""}),
    [](const auto& info) { return info.param.name; });

class SafeMessage : public ::testing::TestWithParam<TextCase> {};

// Messages travel to peers and into logs: valid UTF-8, no control character,
// short, and still naming the place and the problem.
TEST_P(SafeMessage, IsShortValidUtf8WithoutControls) {
  auto read = read_value(GetParam().text);
  ASSERT_FALSE(read);
  const std::string& message = read.error();
  EXPECT_TRUE(utf8::is_valid(message)) << message;
  EXPECT_LE(message.size(), kMaxMessageBytes) << message;
  for (const char c : message) {
    // Where char is signed, the bytes of a multi-byte character such as the ellipsis would be
    // negative without this cast and count as below 0x20.
    const auto b = static_cast<unsigned char>(c);
    EXPECT_FALSE(b < 0x20 || b == 0x7F) << "control byte " << int(b) << " in " << message;
  }
  EXPECT_NE(message.find(GetParam().message_part), std::string::npos) << message;
}

// In the first case the token read last is a double quote and the byte 0xFF; the excerpt shows
// them as \" and \xff, and the literal here escapes both once more.
INSTANTIATE_TEST_SUITE_P(
    Texts, SafeMessage,
    ::testing::Values(TextCase{"ill_formed_utf8_in_string", "{\"a\":\"\xff\xfe\"}",
                               "ill-formed UTF-8 byte; last read: '\\\"\\xff'"},
                      TextCase{"ill_formed_utf8_in_literal", "[tru\xc3]", "invalid literal"},
                      TextCase{"escape_sequence_in_literal", "[t\x1b[31m]", "line 1, column 3"},
                      TextCase{"long_unterminated_string", "[\"" + std::string(1 << 20, 'x'),
                               "last read: '\\\"xxx"},
                      TextCase{"long_string_of_bad_bytes",
                               "[\"" + std::string(5000, '\xc3') + "\xff\"]", "ill-formed UTF-8"},
                      TextCase{"number_overflow", "[1" + std::string(100000, '0') + "]",
                               "number overflow parsing '1000"},
                      TextCase{"raw_newline_in_string", "[\"a\nb\"]",
                               "control character U+000A (LF)"}),
    [](const auto& info) { return info.param.name; });

struct ErrorCase {
  const char* name;
  std::string text;
  ReadErrorKind kind;
  std::size_t line;
  std::size_t column;
  // Empty where the message quotes nothing, and also for number_overflow, whose inline quotation
  // stays in message_without_input.
  std::string input;  // input the message quotes and the message without input must not
  std::string excerpt;
  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
};

class StructuredError : public ::testing::TestWithParam<ErrorCase> {};

// Callers decide and log by the fields: the kind, the place (which the
// message names too), the excerpt, and a message that holds no input read.
TEST_P(StructuredError, NamesKindPlaceAndExcerpt) {
  const ErrorCase& c = GetParam();
  DomBuilder builder;
  auto read = json::read(c.text, builder);
  ASSERT_FALSE(read);
  const ReadError& e = read.error();
  EXPECT_EQ(e.kind, c.kind) << e.message;
  EXPECT_EQ(e.line, c.line) << e.message;
  EXPECT_EQ(e.column, c.column) << e.message;
  const std::string place =
      "line " + std::to_string(c.line) + ", column " + std::to_string(c.column);
  EXPECT_NE(e.message.find(place), std::string::npos) << e.message;
  EXPECT_EQ(e.excerpt, c.excerpt);
  // Leaving out a "last read" quotation cuts the message right after the problem, so what remains
  // must be a prefix of the full message.
  EXPECT_TRUE(e.message.starts_with(e.message_without_input)) << e.message_without_input;
  if (c.input.empty()) {
    EXPECT_EQ(e.message_without_input, e.message);
  } else {
    EXPECT_NE(e.message.find(c.input), std::string::npos) << e.message;
    EXPECT_EQ(e.message_without_input.find(c.input), std::string::npos) << e.message_without_input;
    EXPECT_NE(e.message_without_input.find(place), std::string::npos) << e.message_without_input;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, StructuredError,
    ::testing::Values(
        ErrorCase{"unterminated_string_with_secret", "{\"token\":\n\"s3cret", ReadErrorKind::syntax,
                  2, 8, "s3cret", "\\\"s3cret"},
        ErrorCase{"invalid_literal", "[tru]", ReadErrorKind::syntax, 1, 5, "[tru]", "[tru]"},
        ErrorCase{"missing_value", "{\"a\":}", ReadErrorKind::syntax, 1, 6, "", ""},
        ErrorCase{"number_overflow", "[1" + std::string(400, '0') + "]",
                  ReadErrorKind::out_of_range, 1, 402, "",
                  "1" + std::string(31, '0') + "\xE2\x80\xA6"},
        ErrorCase{"nul_after_value", "[]\n \0x"s, ReadErrorKind::nul_byte, 2, 2, "", ""},
        ErrorCase{"byte_order_mark", "\xEF\xBB\xBF[]", ReadErrorKind::byte_order_mark, 1, 1, "",
                  ""}),
    [](const auto& info) { return info.param.name; });

TEST(DomBuilder, KeepsTheLastOfTwoMembersAndNamesTheFirstDuplicate) {
  DomBuilder builder;
  ASSERT_TRUE(read(R"({"a":{"x":1,"x":2},"b":3,"b":4})", builder));
  EXPECT_EQ(builder.result(), value::parse(R"({"a":{"x":2},"b":4})"));
  // The name b is repeated too, but x was met first and key() does not replace a recorded
  // duplicate.
  EXPECT_EQ(builder.duplicate(), "x");
}

}  // namespace
}  // namespace devlink::json
