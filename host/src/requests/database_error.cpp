#include "requests/database_error.hpp"

#include "support/log.hpp"

namespace kiv_host {

devlink::proto::Response database_error(std::string_view what, const std::string& detail) {
  log_error(std::string(what) + ": " + detail);
  return devlink::proto::Error{std::string(what) + ": database error"};
}

}  // namespace kiv_host
