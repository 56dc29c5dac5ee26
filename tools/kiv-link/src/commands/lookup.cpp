// lookup: a host's address record as the lookup finds it, and its age.

#include <boost/asio/this_coro.hpp>

#include "commands.hpp"
#include "devlink/p2p/lookup.hpp"

namespace kiv_link {

namespace p2p = devlink::p2p;

// No link or session is involved: the identifier is parsed first, and only a bad one gives
// kBadCommand. Each later failure gives kFailed, since the command line itself was sound.
Awaitable<int> lookup(Context context) {
  auto id = p2p::EndpointId::parse(context.invocation.node);
  if (!id) {
    print_error("ID: " + id.error().text);
    co_return kBadCommand;
  }
  auto settings = p2p::lookup_from_environment();
  if (!settings) {
    print_error(settings.error().text);
    co_return kFailed;
  }
  // Two layers: an error above means the settings could not be read, while an empty optional here
  // means there are none.
  if (!*settings) {
    print_error(std::string(p2p::kLookupEnv) + " is not set: no zone to look the host up in");
    co_return kFailed;
  }
  p2p::LookupTiming timing;
  timing.request_timeout = context.invocation.timeout;
  auto executor = co_await boost::asio::this_coro::executor;
  auto found = co_await p2p::lookup_address_record(executor, std::move(**settings), *id, timing);
  if (!found) {
    print_error(found.error().text);
    co_return kFailed;
  }
  const auto signed_at =
      std::chrono::duration_cast<std::chrono::seconds>(found->signed_at.time_since_epoch()).count();
  // Whole seconds, cut toward zero: 90.7 s gives 90. A signing time ahead of this machine's clock
  // gives a negative age.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now() - found->signed_at)
                       .count();
  const std::string record = found->record.to_json();
  if (context.printer.json()) {
    // Parsed back from its text so that the record nests as JSON instead of appearing as one
    // quoted string.
    context.printer.document(
        {{"record", nlohmann::json::parse(record)}, {"signed_at", signed_at}, {"age_s", age}});
  } else {
    context.printer.text(record);
    context.printer.text("signed " + std::to_string(age) + " s ago");
  }
  co_return kSuccess;
}

}  // namespace kiv_link
