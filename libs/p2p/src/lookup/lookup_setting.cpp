// DEVLINK_LOOKUP: the lookup settings of the default settings.

#include <cstdlib>

#include "../base64.hpp"
#include "../setting_words.hpp"
#include "devlink/p2p/lookup.hpp"
#include "dns_message.hpp"

namespace devlink::p2p {

namespace {

// The closing colon belongs to the prefix, so removing it leaves NAME:BASE64SECRET; the match is
// case-sensitive.
constexpr std::string_view kKeyAlgorithm = "hmac-sha256:";

P2pError setting_error(std::string_view field, std::string_view why) {
  return p2p_error(errc::invalid_lookup_setting,
                   std::string(kLookupEnv) + ": " + std::string(field) + ": " + std::string(why));
}

// "hmac-sha256:NAME:BASE64". The failure never repeats the text (it holds
// the secret).
Result<LookupKey, std::string> parse_key(std::string_view text) {
  if (!text.starts_with(kKeyAlgorithm)) {
    return fail(std::string("must be hmac-sha256:NAME:BASE64SECRET"));
  }
  text.remove_prefix(kKeyAlgorithm.size());
  // The first colon ends the name, which cannot hold one itself: "hmac-sha256:k1:AAEC" gives the
  // name "k1" and the secret bytes 0, 1, 2.
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return fail(std::string("no :SECRET after the key's name"));
  LookupKey key;
  key.name = std::string(text.substr(0, colon));
  if (detail::dns::name_to_wire(key.name).empty())
    return fail(std::string("the key's name is not a DNS name"));
  auto secret = detail::base64_decode(text.substr(colon + 1));
  if (!secret || secret->empty()) return fail(std::string("the secret is not base64"));
  key.secret = std::move(*secret);
  return key;
}

}  // namespace

// Fields may come in any order, and the first bad one ends the parse. Only server= may repeat. An
// empty zone stands for one not yet given, which works because an empty value is rejected before
// it is stored.
P2pResult<LookupSettings> parse_lookup_setting(std::string_view text) {
  LookupSettings settings;
  for (std::string_view field : detail::setting_words(text)) {
    // Only the first '=' splits the field, so Base64 padding stays in the value:
    // "key=hmac-sha256:k1:AA==" has the name "key".
    auto eq = field.find('=');
    if (eq == std::string_view::npos) {
      return fail(setting_error("fields", "each is NAME=VALUE (zone=, update=, key=, server=)"));
    }
    std::string_view name = field.substr(0, eq), value = field.substr(eq + 1);
    if (name == "zone") {
      if (!settings.zone.empty()) return fail(setting_error("zone", "given twice"));
      std::string zone(value);
      // lookup_name adds no dot after the zone, so "example.org." is kept as "example.org". A lone
      // "." becomes empty and fails the next check.
      if (zone.ends_with('.')) zone.pop_back();
      if (detail::dns::name_to_wire(zone).empty())
        return fail(setting_error("zone", "not a DNS name"));
      settings.zone = std::move(zone);
    } else if (name == "update" || name == "server") {
      auto address = parse_socket_address(value);
      if (!address) return fail(setting_error(name, address.error().text));
      if (name == "server") {
        // Kept in the order given, which is the order a lookup asks them in.
        settings.servers.push_back(*address);
      } else if (settings.update_server) {
        return fail(setting_error("update", "given twice"));
      } else {
        settings.update_server = *address;
      }
    } else if (name == "key") {
      if (settings.key) return fail(setting_error("key", "given twice"));
      auto key = parse_key(value);
      if (!key) return fail(setting_error("key", key.error()));
      settings.key = std::move(*key);
    } else {
      return fail(setting_error("fields", "unknown field (zone=, update=, key=, server=)"));
    }
  }
  if (settings.zone.empty()) return fail(setting_error("zone", "missing (zone=ZONE)"));
  // True when exactly one of the two is set; the error names the absent one, so a key alone
  // reports "update". Having neither is fine for settings that only look up.
  if (settings.update_server.has_value() != settings.key.has_value()) {
    return fail(setting_error(settings.key ? "update" : "key",
                              "update= and key= go together (a publisher needs both)"));
  }
  return settings;
}

// An unset or empty variable is a success without settings; a malformed one is an error.
P2pResult<std::optional<LookupSettings>> lookup_from_environment() {
  const char* value = std::getenv(std::string(kLookupEnv).c_str());
  if (value == nullptr || *value == '\0') return std::optional<LookupSettings>{};
  auto settings = parse_lookup_setting(value);
  if (!settings) return fail(std::move(settings).error());
  return std::optional<LookupSettings>(std::move(*settings));
}

}  // namespace devlink::p2p
