/*
 * Runs write_frame, read_frame and read_payload against in-memory streams: the writer records the
 * bytes, the number of writes and the end of the half, the reader counts what was consumed. A
 * frame is a four-byte big-endian length followed by that many bytes of JSON. The tests check this
 * layout, the size limit in both directions, where reading stops on bad or cut input, and how the
 * payload buffer grows under the caller's budget.
 */
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "devlink/proto/frame.hpp"
#include "devlink/testing/run.hpp"
#include "memory_stream.hpp"

namespace devlink::proto {
namespace {

using testing::be32;
using testing::MemoryReader;
using testing::MemoryWriter;
using testing::run;

// A Digest response whose encoding is exactly `size` bytes.
Response digest_of_encoded_size(std::size_t size) {
  // Measures the JSON around an empty digest, 29 bytes, and fills the rest with `x`, which needs
  // no escape and so adds one byte apiece. A size below the overhead would wrap around in the
  // unsigned subtraction.
  const std::size_t overhead = encode(Response{Digest{""}}).size();
  return Digest{std::string(size - overhead, 'x')};
}

// Takes the reader by reference, so a second call continues where the first one stopped.
Result<Response, IoError> read_response(MemoryReader& reader) {
  return run(read_frame<Response>(reader));
}

// A frame is one write, with or without the end of the half.
class FrameWritingFin : public ::testing::TestWithParam<bool> {};

TEST_P(FrameWritingFin, PongTravelsAsLengthThenJsonInOneWrite) {
  MemoryWriter writer;
  ASSERT_TRUE(run(write_frame(writer, Response{Pong{}}, GetParam())));
  // The JSON is 17 bytes, 0x11. The explicit length 4 keeps the zero bytes of the prefix, which
  // would end a C string.
  EXPECT_EQ(writer.bytes, std::string("\0\0\0\x11", 4) + R"({"result":"pong"})");
  EXPECT_EQ(writer.writes, 1);
  EXPECT_EQ(writer.finished, GetParam());
}

INSTANTIATE_TEST_SUITE_P(FrameWriting, FrameWritingFin, ::testing::Bool());

TEST(FrameWriting, UnauthorizedErrorHasPrefix2B) {
  MemoryWriter writer;
  ASSERT_TRUE(run(write_frame(writer, Response{Error{"unauthorized"}})));
  EXPECT_EQ(writer.bytes.substr(0, 4), std::string("\0\0\0\x2b", 4));
  EXPECT_EQ(writer.bytes.size(), 4u + 43u);
}

TEST(FrameWriting, LargestPayloadIsWrittenAndReadBack) {
  // The limit is inclusive: a payload of exactly kMaxFrameLen bytes must pass both the writer and
  // the reader.
  const Response message = digest_of_encoded_size(kMaxFrameLen);
  MemoryWriter writer;
  ASSERT_TRUE(run(write_frame(writer, message)));
  EXPECT_EQ(writer.bytes.substr(0, 4), be32(kMaxFrameLen));

  MemoryReader reader(writer.bytes);
  auto back = read_response(reader);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, message);
}

TEST(FrameWriting, OneByteOverTheLimitWritesNothing) {
  MemoryWriter writer;
  // Asks for the end of the half as well, to show that a refused message does not end it. The size
  // has to be checked before the first write, since a prefix already sent could not be taken back.
  auto written = run(write_frame(writer, digest_of_encoded_size(kMaxFrameLen + 1), true));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(written.error().text, "frame too large");
  EXPECT_EQ(writer.writes, 0);
  EXPECT_FALSE(writer.finished);  // the half stays open for an error frame
}

TEST(FrameWriting, StreamErrorsPassThroughUnchanged) {
  MemoryWriter writer;
  writer.fail_writes = IoError{IoErrorKind::Other, "stream reset by peer", 0};
  auto written = run(write_frame(writer, Response{Pong{}}));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, IoErrorKind::Other);
  EXPECT_EQ(written.error().text, "stream reset by peer");
}

struct ReadCase {
  const char* name;
  friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
  std::string bytes;
  IoErrorKind kind;
  std::string text_part;  // part of the error text
  std::size_t consumed;   // how far the reader got
};

class FrameReadFailure : public ::testing::TestWithParam<ReadCase> {};

TEST_P(FrameReadFailure, ReportsKindAndStopsWhereItMust) {
  MemoryReader reader(GetParam().bytes);
  auto got = read_response(reader);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, GetParam().kind);
  EXPECT_NE(got.error().text.find(GetParam().text_part), std::string::npos) << got.error().text;
  EXPECT_EQ(reader.consumed, GetParam().consumed);
}

const std::string kPong = R"({"result":"pong"})";

// The consumed count is 4 for the prefix plus the payload bytes read: payload_cut has 4 + 9 = 13,
// two pongs 4 + 34 = 38, the NUL row 4 + 17 + 8 = 29. Bad JSON is thus reported after the whole
// payload was taken. It shares the kind InvalidData with an oversized length and differs in text,
// while a stream that ends early gives UnexpectedEof. Length 0 passes the size check and then
// fails as empty JSON.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameReadFailure,
    ::testing::Values(
        // The oversized length is refused before any payload byte is read.
        ReadCase{"length_one_over_limit", be32(kMaxFrameLen + 1) + "xyz", IoErrorKind::InvalidData,
                 "frame too large", 4},
        ReadCase{"length_00100001", std::string("\x00\x10\x00\x01", 4) + std::string(64, 'x'),
                 IoErrorKind::InvalidData, "frame too large", 4},
        ReadCase{"largest_length_prefix", be32(0xFFFFFFFF), IoErrorKind::InvalidData,
                 "frame too large", 4},
        ReadCase{"zero_length_is_invalid_data", be32(0), IoErrorKind::InvalidData, "syntax error",
                 4},
        ReadCase{"prefix_cut_after_two_bytes", std::string("\0\0", 2), IoErrorKind::UnexpectedEof,
                 "end", 2},
        ReadCase{"nothing_at_all", "", IoErrorKind::UnexpectedEof, "end", 0},
        ReadCase{"payload_cut", be32(17) + kPong.substr(0, 9), IoErrorKind::UnexpectedEof, "end",
                 13},
        ReadCase{"second_value_in_payload", be32(34) + kPong + kPong, IoErrorKind::InvalidData,
                 "syntax error", 38},
        ReadCase{"trailing_character", be32(18) + kPong + "x", IoErrorKind::InvalidData,
                 "syntax error", 22},
        ReadCase{"nul_and_garbage_after_value", be32(25) + kPong + std::string("\0garbage", 8),
                 IoErrorKind::InvalidData, "unexpected NUL byte", 29},
        ReadCase{"request_where_response_expected", be32(28) + R"({"rpc":"ping","token":"tok"})",
                 IoErrorKind::InvalidData, "missing field `result`", 32}),
    [](const auto& info) { return info.param.name; });

TEST(FrameReading, CleanEndBetweenFramesAndCutEndBothReadAsUnexpectedEnd) {
  MemoryReader reader(be32(17) + kPong);
  ASSERT_TRUE(read_response(reader));
  // The first read took the whole 21 bytes, so this one starts at the end of the stream. The kind
  // is the same as for a cut frame; `transferred` tells the two apart.
  auto next = read_response(reader);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind, IoErrorKind::UnexpectedEof);
  EXPECT_EQ(next.error().transferred, 0u);  // ended cleanly: no byte of a new frame
}

TEST(FrameReading, TwoFramesBackToBackInOrder) {
  MemoryWriter writer;
  ASSERT_TRUE(run(write_frame(writer, Response{DigestDelta{"first"}})));
  ASSERT_TRUE(run(write_frame(writer, Response{DigestDelta{"second"}})));
  MemoryReader reader(writer.bytes);
  auto first = read_response(reader);
  auto second = read_response(reader);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, Response{DigestDelta{"first"}});
  EXPECT_EQ(*second, Response{DigestDelta{"second"}});
}

// A peer that announces a large frame and sends little makes the reader hold
// little: the buffer follows the bytes that arrived, and every growth asks the
// caller's budget first.
struct GrowthCase {
  const char* name;
  friend void PrintTo(const GrowthCase& c, std::ostream* os) { *os << c.name; }
  std::size_t announced;
  std::size_t sent;    // payload bytes before the stream ends
  std::size_t budget;  // bytes the grant allows in total
  IoErrorKind kind;
  std::size_t max_granted;  // the most the reader may have asked for
};

class FramePayloadGrowth : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(FramePayloadGrowth, GrowsWithTheBytesThatArriveWithinTheBudget) {
  const GrowthCase& c = GetParam();
  MemoryReader reader(be32(static_cast<std::uint32_t>(c.announced)) + std::string(c.sent, ' '));
  std::size_t granted = 0;
  // Plays the caller's budget: a request that would pass the total is refused and not counted, so
  // `granted` stays within the budget.
  auto grant = [&](std::size_t n) {
    if (granted + n > c.budget) return false;
    granted += n;
    return true;
  };
  auto got = run(read_payload(reader, grant));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, c.kind) << got.error().text;
  // The failure is either a refused grant, recognised by kPayloadRefused, or the end of the
  // stream, where `transferred` counts the four prefix bytes along with the payload.
  if (c.kind == IoErrorKind::InvalidData) {
    EXPECT_EQ(got.error().text, kPayloadRefused);
  } else {
    EXPECT_EQ(got.error().transferred, 4 + c.sent);
  }
  EXPECT_LE(granted, c.max_granted);
}

// A bare prefix may cost at most 4096 bytes although it announces kMaxFrameLen; with 10000 bytes
// received the ceiling is 2 * 10000 + 4096 = 24096, which leaves room for a buffer that doubles.
// In over_budget the 100000 bytes sent do not fit into 65536, so the grant has to refuse before
// the stream runs out.
INSTANTIATE_TEST_SUITE_P(Stalls, FramePayloadGrowth,
                         ::testing::Values(GrowthCase{"prefix_only", kMaxFrameLen, 0, kMaxFrameLen,
                                                      IoErrorKind::UnexpectedEof, 4096},
                                           GrowthCase{"some_bytes", kMaxFrameLen, 10'000,
                                                      kMaxFrameLen, IoErrorKind::UnexpectedEof,
                                                      2 * 10'000 + 4096},
                                           GrowthCase{"over_budget", kMaxFrameLen, 100'000, 65'536,
                                                      IoErrorKind::InvalidData, 65'536}),
                         [](const auto& info) { return info.param.name; });

// The length counts the line feed, 17 + 1 = 18; whitespace after the value is accepted where the
// `x` of trailing_character is not.
TEST(FrameReading, PayloadFollowedByLineFeedDecodes) {
  MemoryReader reader(be32(18) + kPong + "\n");
  auto got = read_response(reader);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, Response{Pong{}});
}

TEST(FrameReading, RequestsTravelTheSameWay) {
  MemoryWriter writer;
  const Request ping = Ping{"tok"};
  ASSERT_TRUE(run(write_frame(writer, ping)));
  MemoryReader reader(writer.bytes);
  auto got = run(read_frame<Request>(reader));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ping);
}

}  // namespace
}  // namespace devlink::proto
