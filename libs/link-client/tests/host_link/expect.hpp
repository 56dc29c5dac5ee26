#pragma once
// The check's expectations. Every one is fatal: the first that does not hold
// throws CheckFailure carrying the exact report, and unwinding releases the
// body's values in reverse order of their creation (which stops the host).
// GoogleTest's ASSERT_* cannot be used inside coroutines; this can.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "devlink/client/link_error.hpp"
#include "devlink/p2p/errc.hpp"
#include "devlink/proto/json.hpp"
#include "devlink/proto/render.hpp"
#include "devlink/result.hpp"

namespace devlink::check {

class CheckFailure : public std::exception {
 public:
  explicit CheckFailure(std::string report) : report_(std::move(report)) {}
  const char* what() const noexcept override { return report_.c_str(); }
  const std::string& report() const { return report_; }

 private:
  std::string report_;
};

[[noreturn]] inline void fail_check(std::string report) {
  throw CheckFailure(std::move(report));
}

// The text of the error values the check meets.
inline const std::string& error_text(const client::LinkError& e) {
  return e.text;
}
inline const std::string& error_text(const std::string& e) {
  return e;
}
inline const std::string& error_text(const p2p::P2pError& e) {
  return e.text;
}
inline const std::string& error_text(const proto::DecodeError& e) {
  return e.message;
}

// A step that must succeed, else "<message>: <error>".
template <class T, class E>
T must(Result<T, E> result, std::string_view message) {
  if (!result) fail_check(std::string(message) + ": " + error_text(result.error()));
  if constexpr (!std::is_void_v<T>) return std::move(result).value();
}

// How compared values show in a report.
inline std::string show(std::string_view text) {
  return proto::render_text(text);
}
inline std::string show(const std::string& text) {
  return proto::render_text(text);
}
inline std::string show(const char* text) {
  return proto::render_text(text);
}
inline std::string show(bool value) {
  return value ? "true" : "false";
}
template <class T>
requires std::is_integral_v<T> std::string show(T value) {
  return std::to_string(value);
}
template <class T>
std::string show(const std::optional<T>& value) {
  return value ? "Some(" + show(*value) + ")" : "None";
}
template <class T>
std::string show(const std::vector<T>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + show(values[i]);
  return out + "]";
}

// An equality; the report shows both values and the message when there is one.
template <class L, class R>
void expect_eq(const L& left, const R& right, std::string_view message = {}) {
  if (left == right) return;
  std::string report = "assertion `left == right` failed";
  if (!message.empty()) report += ": " + std::string(message);
  report += "\n  left: " + show(left) + "\n right: " + show(right);
  fail_check(std::move(report));
}

// A condition; without a message of its own the report shows the condition.
inline void expect_true(bool condition, std::string_view shown) {
  if (!condition) fail_check(std::string(shown));
}

}  // namespace devlink::check
