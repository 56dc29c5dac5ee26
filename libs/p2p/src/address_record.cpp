#include "devlink/p2p/address_record.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "devlink/json/dom.hpp"
#include "devlink/utf8.hpp"

namespace devlink::p2p {

namespace asio = boost::asio;

std::string format_socket_address(const SocketAddress& addr) {
  std::string host = addr.address().to_string();
  std::string port = std::to_string(addr.port());
  if (addr.address().is_v6()) return "[" + host + "]:" + port;
  return host + ":" + port;
}

P2pResult<SocketAddress> parse_socket_address(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return fail(p2p_error(errc::invalid_address, "bad socket address \"" + utf8::excerpt(text) +
                                                     "\": " + std::string(why)));
  };
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("no port");
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  bool v6 = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (v6) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos || host.find('[') != std::string_view::npos) {
    return bad("an ipv6 address must be in brackets");
  }
  if (port_text.empty() || port_text.size() > 5 || (port_text.size() > 1 && port_text[0] == '0')) {
    return bad("port must be 1-65535");
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 ||
      port > 65535) {
    return bad("port must be 1-65535");
  }
  boost::system::error_code error;
  asio::ip::address address;
  if (v6) {
    address = asio::ip::make_address_v6(std::string(host), error);
  } else {
    address = asio::ip::make_address_v4(std::string(host), error);
  }
  // Windows's parser also takes short forms ("10.0.0" for 10.0.0.0): only
  // the four-part dotted form that reads back the same is an ipv4 address.
  if (!error && !v6 && address.to_string() != host) error = asio::error::invalid_argument;
  if (error) return bad(v6 ? "not an ipv6 address" : "not an ipv4 address");
  return SocketAddress(address, static_cast<unsigned short>(port));
}

std::string AddressRecord::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id.to_string();
  if (relays.empty()) {
    j["relay"] = nullptr;
  } else {
    j["relay"] = nlohmann::ordered_json::array();
    for (const auto& r : relays) {
      nlohmann::ordered_json entry;
      entry["server"] = format_socket_address(r.server);
      entry["addr"] = format_socket_address(r.relayed);
      j["relay"].push_back(std::move(entry));
    }
  }
  j["addrs"] = nlohmann::ordered_json::array();
  for (const auto& a : addrs) j["addrs"].push_back(format_socket_address(a));
  return j.dump();
}

P2pResult<AddressRecord> AddressRecord::from_json(std::string_view text) {
  auto bad = [](std::string why) {
    return fail(p2p_error(errc::invalid_address, "address record: " + std::move(why)));
  };
  // A DOM keeps the last of duplicate members; the builder names the first.
  json::DomBuilder builder;
  if (!json::read(text, builder)) return bad("not valid json");
  if (const auto& duplicate = builder.duplicate()) {
    return bad("duplicate member \"" + utf8::excerpt(*duplicate) + "\"");
  }
  const nlohmann::json& j = builder.result();
  if (!j.is_object()) return bad("expected a json object");
  for (const auto& [key, _] : j.items()) {
    if (key != "id" && key != "relay" && key != "addrs") {
      return bad("unknown member \"" + utf8::excerpt(key) + "\"");
    }
  }
  for (const char* key : {"id", "relay", "addrs"}) {
    if (!j.contains(key)) return bad(std::string("missing member \"") + key + "\"");
  }

  AddressRecord record;
  const auto& id = j.at("id");
  if (!id.is_string()) return bad("\"id\" must be a string");
  auto parsed_id = EndpointId::parse(id.get_ref<const std::string&>());
  if (!parsed_id) return bad(parsed_id.error().text);
  record.id = *parsed_id;

  const auto& relay = j.at("relay");
  if (!relay.is_null()) {
    const char* shape = "\"relay\" must be null or an array of {\"server\",\"addr\"} objects";
    if (!relay.is_array() || relay.empty()) return bad(shape);
    for (const auto& entry : relay) {
      if (!entry.is_object() || entry.size() != 2 || !entry.contains("server") ||
          !entry.contains("addr") || !entry.at("server").is_string() ||
          !entry.at("addr").is_string()) {
        return bad(shape);
      }
      auto server = parse_socket_address(entry.at("server").get_ref<const std::string&>());
      if (!server) return bad(server.error().text);
      auto relayed = parse_socket_address(entry.at("addr").get_ref<const std::string&>());
      if (!relayed) return bad(relayed.error().text);
      record.relays.push_back({*server, *relayed});
    }
  }

  const auto& addrs = j.at("addrs");
  if (!addrs.is_array()) return bad("\"addrs\" must be an array of strings");
  for (const auto& a : addrs) {
    if (!a.is_string()) return bad("\"addrs\" must be an array of strings");
    auto addr = parse_socket_address(a.get_ref<const std::string&>());
    if (!addr) return bad(addr.error().text);
    record.addrs.push_back(*addr);
  }
  return record;
}

}  // namespace devlink::p2p
