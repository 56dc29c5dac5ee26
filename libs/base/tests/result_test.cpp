#include "devlink/result.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace devlink {
namespace {

// A value and an error of the same type must stay apart: this is what the
// Failure wrapper exists for (link errors are texts, and so are many values).
TEST(Result, ValueAndErrorOfTheSameTypeStayApart) {
  Result<std::string, std::string> ok = std::string("value");
  Result<std::string, std::string> bad = fail(std::string("error"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok.value(), "value");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "error");
}

TEST(Result, VoidResultCarriesOnlyAnError) {
  Result<void, std::string> ok;
  Result<void, std::string> bad = fail("closed");
  EXPECT_TRUE(ok);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "closed");
}

TEST(Result, MovesOutMoveOnlyValues) {
  Result<std::unique_ptr<int>, std::string> r = std::make_unique<int>(7);
  std::unique_ptr<int> taken = std::move(r).value();
  EXPECT_EQ(*taken, 7);
}

}  // namespace
}  // namespace devlink
