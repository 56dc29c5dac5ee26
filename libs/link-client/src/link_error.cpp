#include "devlink/client/link_error.hpp"

namespace devlink::client {
namespace {

class LinkCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "devlink.link"; }
  std::string message(int value) const override {
    switch (static_cast<link_errc>(value)) {
      case link_errc::unauthorized:
        return "the host refused the token";
      case link_errc::host_error:
        return "the host answered with an error";
      case link_errc::unexpected_answer:
        return "unexpected answer";
      case link_errc::malformed_answer:
        return "malformed answer";
      case link_errc::answer_cut:
        return "the answer ended early";
      case link_errc::stream_failed:
        return "stream failed";
      case link_errc::timed_out:
        return "no answer in time";
      case link_errc::local_failure:
        return "local failure";
    }
    return "unknown link error";
  }
};

}  // namespace

const std::error_category& link_category() {
  static const LinkCategory category;
  return category;
}

}  // namespace devlink::client
