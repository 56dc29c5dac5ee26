/*
 * Gives state_errc its std::error_category, with a general sentence for each code, and prints a
 * StateError. A StateError printed here shows only its own text, so the category's sentences
 * appear only where someone asks the code for its message.
 */
#include "state/state_errc.hpp"

#include <ostream>

namespace kiv_host {

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "kiv_host.state"; }
  std::string message(int value) const override {
    switch (static_cast<state_errc>(value)) {
      case state_errc::state_dir_unusable:
        return "the state directory cannot be used";
      case state_errc::identity_unsafe:
        return "the identity key is not private";
      case state_errc::identity_corrupt:
        return "the identity key cannot be read";
      case state_errc::identity_not_created:
        return "the identity key cannot be made";
      case state_errc::database_unusable:
        return "the state database cannot be used";
      case state_errc::database_busy:
        return "the state database is busy";
      case state_errc::database_failed:
        return "database error";
      case state_errc::state_in_use:
        return "the state directory is in use by another running host";
      case state_errc::lock_failed:
        return "cannot lock the state directory";
      case state_errc::token_unknown:
        return "unknown token";
      case state_errc::random_failed:
        return "random generator failed";
    }
    // Reached by a value outside the enum, such as 0, because the switch has no default.
    return "unknown state error";
  }
};

}  // namespace

const std::error_category& state_category() {
  // Categories compare by address, so every code has to refer to this one instance; StateError::is
  // depends on that.
  static const Category category;
  return category;
}

std::ostream& operator<<(std::ostream& out, const StateError& error) {
  return out << error.text;
}

}  // namespace kiv_host
