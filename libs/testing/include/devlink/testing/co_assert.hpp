#pragma once
// Assertions for coroutine test bodies, where GoogleTest's ASSERT_* cannot be
// used: each records a failure and ends the coroutine (`co_return;`).

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace devlink::testing {

// The text of a failed result's error: an I/O error's text, an error code's
// message, or the error itself where it prints.
template <class R>
std::string error_text(const R& r) {
  if constexpr (requires { r.error().text; }) {
    return r.error().text;
  } else if constexpr (requires { r.error().message(); }) {
    return r.error().message();
  } else {
    std::ostringstream out;
    out << r.error();
    return out.str();
  }
}

}  // namespace devlink::testing

// Ends the test coroutine with a failure when `cond` does not hold.
#define CO_REQUIRE(cond)                             \
  do {                                               \
    if (!(cond)) {                                   \
      ADD_FAILURE() << "requirement failed: " #cond; \
      co_return;                                     \
    }                                                \
  } while (false)

// Ends the test coroutine with a failure naming the error when `result` (a
// Result) holds none.
#define CO_OK(result)                                                          \
  do {                                                                         \
    if (!(result)) {                                                           \
      ADD_FAILURE() << #result ": " << ::devlink::testing::error_text(result); \
      co_return;                                                               \
    }                                                                          \
  } while (false)
