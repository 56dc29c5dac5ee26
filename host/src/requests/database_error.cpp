/*
 * Builds two texts from one failure: "pair: " plus the error's text is logged, "pair: database
 * error" is returned.
 */
#include "requests/database_error.hpp"

#include "support/log.hpp"

namespace kiv_host {

devlink::proto::Response database_error(std::string_view what, const StateError& error) {
  log_error(std::string(what) + ": " + error.text);
  return devlink::proto::Error{std::string(what) + ": database error"};
}

}  // namespace kiv_host
