// Finding an endpoint's record by its identifier.

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "base32.hpp"
#include "devlink/p2p/lookup.hpp"
#include "dns_exchange.hpp"
#include "dns_message.hpp"
#include "signed_record.hpp"
#include "system_servers.hpp"

namespace devlink::p2p {

namespace dns = detail::dns;

namespace {

// Answers up to the size a server may send over UDP without splitting;
// larger ones come over TCP.
constexpr std::uint16_t kEdnsUdpSize = 1232;

// The cause of one server's failure, naming the server.
std::string exchange_cause(const SocketAddress& server, const dns::ExchangeFailure& failure,
                           std::chrono::milliseconds limit) {
  const std::string addr = format_socket_address(server);
  switch (failure.kind) {
    case dns::ExchangeFailure::Kind::no_answer:
      return "no answer from " + addr + " within " + std::to_string(limit.count()) + " ms";
    case dns::ExchangeFailure::Kind::unreachable:
      return addr + " is unreachable (nothing listens there)";
    case dns::ExchangeFailure::Kind::network:
      break;
  }
  return addr + ": " + failure.text;
}

// The newest record `id` signed among an answer's TXT records at `name`.
// Fails with the cause when there is none.
Result<FoundRecord, std::string> newest_signed(const dns::Message& answer, std::string_view name,
                                               const EndpointId& id) {
  std::optional<FoundRecord> newest;
  bool any_ours = false;
  for (const auto& rr : answer.answers) {
    if (rr.type != dns::type::kTxt || rr.klass != dns::klass::kInternet ||
        !dns::equal_names(rr.owner, name)) {
      continue;
    }
    auto strings = dns::parse_txt_strings(rr.rdata);
    if (!strings) continue;
    auto found = detail::verify_record(*strings, id);
    if (!found) {
      any_ours = any_ours || found.error() != detail::RecordRejection::not_ours;
      continue;
    }
    any_ours = true;
    if (!newest || found->signed_at > newest->signed_at) newest = std::move(*found);
  }
  if (newest) return std::move(*newest);
  if (any_ours) return fail("no record signed by " + id.to_string());
  return fail(std::string("no such name"));
}

}  // namespace

std::string lookup_name(const EndpointId& id, std::string_view zone) {
  return dns::endpoint_label(id) + "." + std::string(zone);
}

Awaitable<P2pResult<FoundRecord>> lookup_address_record(boost::asio::any_io_executor executor,
                                                        LookupSettings settings, EndpointId id,
                                                        LookupTiming timing) {
  const std::string name = lookup_name(id, settings.zone);
  auto failure = [&name](std::string cause) {
    return fail(p2p_error(errc::lookup_failed, "lookup of " + name + ": " + cause));
  };
  const auto servers = settings.servers.empty() ? dns::system_servers() : settings.servers;
  if (servers.empty()) co_return failure("no DNS server configured");
  // Each server's cause; a forged or stale answer from one does not stop the next.
  std::vector<std::string> causes;
  for (const auto& server : servers) {
    auto request = dns::build_txt_query(dns::random_id(), name, kEdnsUdpSize);
    if (!request.bytes) co_return failure(std::string(dns::describe(request.error)));
    auto bytes =
        co_await dns::exchange(executor, server, std::move(*request.bytes), timing.request_timeout);
    // A caller that cancelled gets that, not the wait's end it caused.
    auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
      co_return fail(p2p_error(errc::operation_cancelled));
    }
    std::string cause;
    if (!bytes) {
      cause = exchange_cause(server, bytes.error(), timing.request_timeout);
    } else if (auto answer = dns::parse_message(*bytes).message; !answer) {
      cause = format_socket_address(server) + " answered something unreadable";
    } else if (answer->header.rcode == dns::rcode::kNxdomain) {
      cause = "no such name";
    } else if (answer->header.rcode != dns::rcode::OK) {
      cause = format_socket_address(server) + " answered " + dns::rcode_name(answer->header.rcode);
    } else {
      auto found = newest_signed(*answer, name, id);
      if (found) co_return std::move(*found);
      cause = std::move(found).error();
    }
    causes.push_back(std::move(cause));
  }
  // Servers that agree are one cause.
  std::string text = causes.front();
  for (std::size_t i = 1; i < causes.size(); ++i) {
    if (std::find(causes.begin(), causes.begin() + static_cast<std::ptrdiff_t>(i), causes[i]) ==
        causes.begin() + static_cast<std::ptrdiff_t>(i)) {
      text += "; " + causes[i];
    }
  }
  co_return failure(text);
}

}  // namespace devlink::p2p
