// Event lines from the controlled program's watcher, as they are spooled.

#include <gtest/gtest.h>

#include "kiv/event_line.hpp"

namespace kiv_host {
namespace {

using devlink::proto::SpoolEntry;

// One input line and its expected outcome. When ok is false the test stops before comparing device
// and entry, so refused cases leave both empty.
struct EventCase {
  std::string name;
  std::string line;
  bool ok;
  std::string device;
  SpoolEntry entry;
  // Makes gtest print the case's name in its messages instead of a dump of the struct.
  friend void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }
};

class EventLines : public ::testing::TestWithParam<EventCase> {};

// The 42 passed to the parser is the timestamp expected when the line has no ts_ms: StubEvent
// yields 42, while the case with "ts_ms":7 yields 7.
TEST_P(EventLines, ParseOrRefuse) {
  const EventCase& c = GetParam();
  auto got = parse_event_line(c.line, 42);
  // A mismatch ends the test here, so past the next line the result holds a value and may be
  // dereferenced.
  ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error());
  if (!got) return;
  EXPECT_EQ(got->device, c.device);
  EXPECT_EQ(got->entry, c.entry);
}

// The accepted cases pin how optional members are read: a null or absent msg_id becomes nullopt,
// and json given as a string or as an object ends up as the same kind of text. Each ill-formed
// byte, \xff or \xc0, turns into EF BF BD, the UTF-8 form of U+FFFD. The NUL case passes a length
// of 5 because a plain literal would end at its first byte and lose the tail. Case names become
// test names, so they must be unique and purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventLines,
    ::testing::Values(
        EventCase{
            "StubEvent",
            R"({"device":"int-phone","msg_id":"in-1","from":"agent-a","kind":"msg","body":"ping from subnet"})",
            true, "int-phone",
            SpoolEntry{"in-1", 42, "agent-a", "msg", "ping from subnet", std::nullopt}},
        EventCase{
            "JsonTextTimestampAndNullId",
            R"({"device":"d","msg_id":null,"from":"f","kind":"k","body":"b","json":"{\"a\":1}","ts_ms":7})",
            true, "d", SpoolEntry{std::nullopt, 7, "f", "k", "b", R"({"a":1})"}},
        EventCase{"JsonObjectKeptAsText",
                  R"({"device":"d","from":"f","kind":"k","body":"b","json":{"a":[1,2]}})", true,
                  "d", SpoolEntry{std::nullopt, 42, "f", "k", "b", R"({"a":[1,2]})"}},
        // Ill-formed bytes from the program are repaired, the event kept.
        EventCase{
            "IllFormedBytesRepaired",
            "{\"device\":\"d\",\"from\":\"f\xff\",\"kind\":\"k\",\"body\":\"b\xc0\"}", true, "d",
            SpoolEntry{std::nullopt, 42, "f\xEF\xBF\xBD", "k", "b\xEF\xBF\xBD", std::nullopt}},
        EventCase{"NoDevice", R"({"from":"f","kind":"k","body":"b"})", false, "", {}},
        EventCase{"BodyNotText", R"({"device":"d","from":"f","kind":"k","body":5})", false, "", {}},
        EventCase{"NegativeTimestamp",
                  R"({"device":"d","from":"f","kind":"k","body":"b","ts_ms":-1})",
                  false,
                  "",
                  {}},
        EventCase{"NotJson", "ping from subnet", false, "", {}},
        EventCase{"NulThenTextAfterTheObject",
                  std::string(R"({"device":"d","from":"f","kind":"k","body":"b"})") +
                      std::string("\0tail", 5),
                  false,
                  "",
                  {}},
        EventCase{"Array", R"(["d","f"])", false, "", {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kiv_host
