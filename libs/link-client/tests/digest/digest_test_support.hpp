#pragma once
// Helpers shared by the digest tests.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devlink/client/digest.hpp"

namespace devlink::client::testing {

// The whole observable state, in a form that tells 3 from 3.0 (nlohmann's
// operator== does not).
struct StateImage {
  std::uint64_t version;
  std::string turns;  // compact JSON array
  friend bool operator==(const StateImage&, const StateImage&) = default;
  friend std::ostream& operator<<(std::ostream& out, const StateImage& image) {
    return out << "{version " << image.version << ", turns " << image.turns << "}";
  }
};

inline StateImage image_of(const DigestState& state) {
  return {state.version(), nlohmann::json(state.turns()).dump()};
}

// The compact form of a JSON text, for comparing against image_of().turns.
inline std::string compact(std::string_view text) {
  return nlohmann::json::parse(text).dump();
}

// A state holding `turns` (a JSON array text) at `version`, set up through a
// delta that replaces everything.
inline DigestState state_holding(std::string_view turns, std::uint64_t version = 0) {
  DigestState state;
  const std::string delta = "{\"version\":" + std::to_string(version) +
                            ",\"from\":0,\"turns\":" + std::string(turns) + "}";
  const auto applied = state.apply_delta(delta);
  EXPECT_TRUE(applied.has_value()) << (applied ? "" : applied.error().text);
  return state;
}

// Lets GoogleTest name a parameterised case after its `name` field.
struct CaseName {
  template <class Info>
  std::string operator()(const Info& info) const {
    return info.param.name;
  }
};

// Shows a table row by its name (instead of its bytes) in test listings.
template <class Case>
requires requires(const Case& c) {
  c.name;
}
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

}  // namespace devlink::client::testing
