#pragma once
// Where a program the tests run (turnserver, knotd, kdig) is installed. The
// launcher (devlink/process/child.hpp) searches no path, so its callers do.
// POSIX only: PATH entries are separated by colons.

#ifndef _WIN32

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace devlink::testing {

// The first executable regular file called `name` in a PATH entry, then in
// each of `also` (daemons live in /usr/sbin, often missing from a user's PATH).
std::optional<std::filesystem::path> find_program(
    std::string_view name, std::initializer_list<std::string_view> also = {});

}  // namespace devlink::testing

#endif  // _WIN32
