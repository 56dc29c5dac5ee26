#include "devlink/testing/find_program.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

namespace devlink::testing {

namespace {

std::optional<std::filesystem::path> in_dir(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::nullopt;
  const std::filesystem::path candidate = std::filesystem::path(dir) / name;
  std::error_code ec;
  constexpr auto kExec = std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                         std::filesystem::perms::others_exec;
  if (std::filesystem::is_regular_file(candidate, ec) &&
      (std::filesystem::status(candidate, ec).permissions() & kExec) !=
          std::filesystem::perms::none) {
    return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::initializer_list<std::string_view> also) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  // Bounded by the length of PATH: each round consumes one entry.
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (auto found = in_dir(dir, name)) return found;
  }
  for (const std::string_view dir : also) {
    if (auto found = in_dir(dir, name)) return found;
  }
  return std::nullopt;
}

}  // namespace devlink::testing
