// What decoding a large request costs in memory, counted by replacing the
// global allocation functions of this test program (so it is a program of
// its own). The host decodes requests before it checks their token, so a
// frame full of members no request reads must not cost memory in proportion
// to its member count.

#include <atomic>
#include <cstdlib>
#include <new>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "devlink/proto/frame.hpp"
#include "devlink/proto/json.hpp"

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> allocated_bytes{0};

}  // namespace

void* operator new(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocated_bytes += size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace devlink::proto {
namespace {

struct BigRequest {
  const char* name;
  friend void PrintTo(const BigRequest& c, std::ostream* os) { *os << c.name; }
  std::string head;  // the request up to the filler
  std::string item;  // repeated until the frame is full
  std::string tail;
};

// The request as it would arrive: just under kMaxFrameLen.
std::string fill(const BigRequest& c) {
  std::string text = c.head;
  const std::size_t room = kMaxFrameLen - c.head.size() - c.tail.size();
  for (bool first = true; text.size() - c.head.size() + c.item.size() + 1 <= room; first = false) {
    if (!first) text.push_back(',');
    text += c.item;
  }
  return text + c.tail;
}

class LargeRequestMemory : public ::testing::TestWithParam<BigRequest> {};

// Every byte of these requests is read and checked, but the members the ping
// does not read are not kept: all allocations together stay far below the
// frame's own size, where keeping them cost about 45 bytes per input byte.
TEST_P(LargeRequestMemory, IgnoredMembersAreNotStored) {
  const std::string text = fill(GetParam());
  ASSERT_GT(text.size(), kMaxFrameLen - 64);

  allocated_bytes = 0;
  counting = true;
  auto decoded = decode_request(text);
  counting = false;

  RecordProperty("allocated_bytes", std::to_string(allocated_bytes.load()));
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, (Request{Ping{"t"}}));
  EXPECT_LT(allocated_bytes.load(), 16u * 1024)
      << "bytes allocated for " << text.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, LargeRequestMemory,
    ::testing::Values(
        BigRequest{"many_ignored_numbers", R"({"rpc":"ping","token":"t",)", R"("n":1)", "}"},
        BigRequest{"one_ignored_array_of_numbers", R"({"rpc":"ping","token":"t","x":[)", "1", "]}"},
        BigRequest{"ignored_objects_at_depth", R"({"rpc":"ping","token":"t","x":[)",
                   R"({"a":[{"b":{"c":[1,"s",null]}}]})", "]}"},
        BigRequest{"field_of_another_request_repeated", R"({"rpc":"ping","token":"t",)",
                   R"("body":"some text of a send")", "}"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace devlink::proto
