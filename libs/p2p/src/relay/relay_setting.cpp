// DEVLINK_RELAY: the relays of the default settings.

#include <cstdlib>

#include "../setting_words.hpp"
#include "devlink/p2p/relay.hpp"

namespace devlink::p2p {

namespace {

constexpr std::string_view kScheme = "turn://";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoded; false on a broken escape.
bool percent_decode(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// One entry; the failure's text never repeats the entry (it holds a secret).
Result<RelayServer, std::string> parse_entry(std::string_view entry) {
  if (!entry.starts_with(kScheme)) return fail(std::string("must start with turn://"));
  entry.remove_prefix(kScheme.size());
  std::optional<std::string> secret;
  if (auto q = entry.find('?'); q != std::string_view::npos) {
    std::string_view query = entry.substr(q + 1);
    entry = entry.substr(0, q);
    if (!query.starts_with("secret=")) return fail(std::string("the only option is secret="));
    std::string decoded;
    if (!percent_decode(query.substr(7), decoded)) return fail(std::string("bad %-escape"));
    if (decoded.empty()) return fail(std::string("empty secret"));
    secret = std::move(decoded);
  }
  auto at = entry.rfind('@');
  if (at == std::string_view::npos) return fail(std::string("no user@ before the server"));
  std::string_view userinfo = entry.substr(0, at);
  auto address = parse_socket_address(entry.substr(at + 1));
  if (!address) return fail(std::string("server: ") + address.error().text);
  RelayServer server;
  server.address = *address;
  std::string_view user = userinfo, password;
  auto colon = userinfo.find(':');
  if (colon != std::string_view::npos) {
    user = userinfo.substr(0, colon);
    password = userinfo.substr(colon + 1);
  }
  if (!percent_decode(user, server.username) || !percent_decode(password, server.password)) {
    return fail(std::string("bad %-escape"));
  }
  if (server.username.empty()) return fail(std::string("empty user"));
  if (secret) {
    if (colon != std::string_view::npos) {
      return fail(std::string("a password and a secret= together"));
    }
    server.shared_secret = std::move(secret);
  } else if (colon == std::string_view::npos || server.password.empty()) {
    return fail(std::string("no password (turn://USER:PASSWORD@HOST:PORT)"));
  }
  return server;
}

}  // namespace

P2pResult<std::vector<RelayServer>> parse_relay_setting(std::string_view text) {
  std::vector<RelayServer> servers;
  int position = 0;
  for (std::string_view entry : detail::setting_words(text, ",")) {
    ++position;
    auto server = parse_entry(entry);
    if (!server) {
      return fail(p2p_error(
          errc::invalid_relay_setting,
          std::string(kRelayEnv) + ": entry " + std::to_string(position) + ": " + server.error()));
    }
    servers.push_back(std::move(*server));
  }
  return servers;
}

P2pResult<std::vector<RelayServer>> relays_from_environment() {
  const char* value = std::getenv(std::string(kRelayEnv).c_str());
  if (value == nullptr) return std::vector<RelayServer>{};
  return parse_relay_setting(value);
}

}  // namespace devlink::p2p
