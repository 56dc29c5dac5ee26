/*
 * Publishes an endpoint's address record by DNS UPDATE and reports success only once the server's
 * answer is authenticated. One coroutine works in sequence: sign the record with the endpoint's
 * key, build the update, sign that with the TSIG key, exchange it, then check the answer's MAC
 * before relying on its response code. The first signature travels in the TXT data for resolvers;
 * the second is between publisher and server. A thin entry point stamps the record with the
 * current time, while a repeating publisher passes its own.
 */
#include "publish.hpp"

#include "dns_exchange.hpp"
#include "dns_message.hpp"
#include "signed_record.hpp"
#include "tsig.hpp"

namespace devlink::p2p::detail {

namespace {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

// The result is true or an error, never false.
Awaitable<P2pResult<bool>> publish_signed(boost::asio::any_io_executor executor,
                                          const LookupSettings& settings, const SecretKey& key,
                                          const AddressRecord& record,
                                          std::chrono::system_clock::time_point signed_at,
                                          const LookupTiming& timing) {
  const std::string name = lookup_name(record.id, settings.zone);
  if (!settings.update_server || !settings.key) {
    co_return fail(p2p_error(errc::publish_failed, "publish " + name +
                                                       ": no update server (update= and key= in " +
                                                       std::string(kLookupEnv) + ")"));
  }
  const SocketAddress server = *settings.update_server;
  auto failure = [&](std::string cause) {
    return fail(p2p_error(errc::publish_failed, "publish " + name + " to " +
                                                    format_socket_address(server) + ": " + cause));
  };
  // A signing failure is passed on with its own code, not turned into publish_failed.
  auto strings = sign_record(key, record, signed_at);
  if (!strings) co_return fail(std::move(strings).error());
  auto update = dns::build_txt_update(dns::random_id(), settings.zone, name, *strings,
                                      static_cast<std::uint32_t>(timing.ttl.count()));
  if (!update.bytes) co_return failure(std::string(dns::describe(update.error)));
  const dns::TsigKey tsig_key{settings.key->name, settings.key->secret};
  // The MAC is kept because the MAC of a TSIG answer also covers the request's. Signing must come
  // before the exchange, which moves the bytes away. The time is the clock's and not signed_at,
  // which a repeating publisher may push ahead of it.
  const auto request_mac =
      dns::tsig_sign(*update.bytes, tsig_key, unix_seconds(std::chrono::system_clock::now()));
  if (!request_mac) co_return failure("cannot sign the update");
  auto bytes =
      co_await dns::exchange(executor, server, std::move(*update.bytes), timing.request_timeout);
  // The exchange's own texts ("no answer within N ms", "unreachable (nothing
  // listens there)") are the causes this failure names.
  if (!bytes) co_return failure(bytes.error().text);
  auto answer = dns::parse_message(*bytes).message;
  if (!answer) co_return failure("answer unreadable");
  const auto check = dns::tsig_verify(*bytes, *answer, tsig_key, *request_mac,
                                      unix_seconds(std::chrono::system_clock::now()));
  const std::string rcode = dns::rcode_name(answer->header.rcode);
  // A server that rejects the key or the MAC cannot sign its answer, so this case is split off
  // first, to report the TSIG error.
  if (check.status == dns::TsigStatus::server_error) {
    co_return failure("refused the key \"" + tsig_key.name + "\": " + rcode + ", TSIG " +
                      dns::tsig_error_name(check.error));
  }
  if (check.status != dns::TsigStatus::ok) {
    // Unsigned or forged: what it says cannot be trusted either way.
    co_return failure(rcode + " in an answer not signed with the key \"" + tsig_key.name + "\"");
  }
  if (answer->header.rcode != dns::rcode::OK) co_return failure("refused: " + rcode);
  co_return true;
}

}  // namespace devlink::p2p::detail

namespace devlink::p2p {

// The arguments are taken by value so that they live in this coroutine's frame while
// publish_signed, which holds references, is suspended.
Awaitable<P2pResult<bool>> publish_address_record(boost::asio::any_io_executor executor,
                                                  LookupSettings settings, SecretKey key,
                                                  AddressRecord record, LookupTiming timing) {
  co_return co_await detail::publish_signed(executor, settings, key, record,
                                            std::chrono::system_clock::now(), timing);
}

}  // namespace devlink::p2p
