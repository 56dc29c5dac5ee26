#include "devlink/testing/shared_turn.hpp"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/ip/address.hpp>

#ifdef _WIN32
#include <windows.h>
#endif

#include "devlink/testing/stun_probe.hpp"
#include "devlink/testing/wine.hpp"
#include "devlink/utf8.hpp"
#include "devlink/utf8_path.hpp"
#ifndef _WIN32
#include "devlink/testing/turn_server.hpp"
#endif

namespace devlink::testing {

namespace {

using Answer = Result<TurnServerInfo, TurnUnavailable>;

constexpr std::size_t kMaxFileSize = 4096;  // a few short lines
constexpr auto kAnswerWait = std::chrono::seconds(3);

Answer skipped(std::string reason) {
  return fail(TurnUnavailable{true, std::move(reason)});
}

Answer failed(std::string reason) {
  return fail(TurnUnavailable{false, std::move(reason)});
}

// "1.2.3.4:5" or "[::1]:5".
std::optional<boost::asio::ip::udp::endpoint> parse_endpoint(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 ||
      port > 65535) {
    return std::nullopt;
  }
  boost::system::error_code bad;
  const auto address = boost::asio::ip::make_address(std::string(host), bad);
  if (bad) return std::nullopt;
  return boost::asio::ip::udp::endpoint(address, static_cast<unsigned short>(port));
}

// The file the variable names, as this program must open it. Under wine a
// Linux path ("/work/...") is turned into the Windows name wine gives it.
std::filesystem::path turn_file_path(const std::string& value) {
#ifdef _WIN32
  if (under_wine() && value.starts_with('/')) {
    using DosName = WCHAR*(CDECL*)(const char* unix_name);
    const HMODULE kernel32 = ::GetModuleHandleA("kernel32.dll");
    const auto dos_name = kernel32 == nullptr
                              ? nullptr
                              : reinterpret_cast<DosName>(reinterpret_cast<void*>(
                                    ::GetProcAddress(kernel32, "wine_get_dos_file_name")));
    if (dos_name != nullptr) {
      if (WCHAR* name = dos_name(value.c_str())) {
        std::filesystem::path path(name);
        ::HeapFree(::GetProcessHeap(), 0, name);
        return path;
      }
    }
  }
#endif
  return path_from_utf8(value);
}

Answer from_file(const std::string& value) {
  const std::string shown = utf8::excerpt(value, 200);
  std::ifstream in(turn_file_path(value), std::ios::binary);
  if (!in) return failed("cannot open the TURN server file " + shown);
  std::string text(kMaxFileSize + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxFileSize) return failed("the TURN server file " + shown + " is too long");
  auto info = parse_turn_file(text);
  if (!info) {
    auto why = std::move(info).error();
    if (!why.skip) why.reason = "in the TURN server file " + shown + ": " + why.reason;
    return fail(std::move(why));
  }
  if (!stun_binding_answered(info->address, kAnswerWait)) {
    return failed("the TURN server of " + shown + " does not answer a Binding request");
  }
  return info;
}

#ifndef _WIN32
Answer own_server() {
  if (!find_turnserver()) {
    return skipped(
        "turnserver is not installed (Debian package coturn; scripts/bootstrap "
        "installs it)");
  }
  // Lives until the program ends; its destructor stops coturn then.
  static TurnServer server;
  if (auto started = server.start(); !started) return failed(started.error());
  return server.info();
}
#endif

Answer first_answer() {
  if (const char* file = std::getenv(kTurnFileVariable); file != nullptr && *file != '\0') {
    return from_file(file);
  }
#ifdef _WIN32
  return skipped(std::string("no TURN server: ") + kTurnFileVariable +
                 " is not set (CTest's devlink_turn fixture sets it)");
#else
  return own_server();
#endif
}

}  // namespace

Answer parse_turn_file(std::string_view text) {
  TurnServerInfo info;
  bool have_address = false;
  // Bounded by the text: each round consumes one line.
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos)
      return failed("a line without '=': " + utf8::excerpt(line));
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    if (key == "unavailable") return skipped(utf8::excerpt(value, 400));
    if (key == "address") {
      const auto address = parse_endpoint(value);
      if (!address) return failed("not an address with a port: " + utf8::excerpt(value));
      info.address = *address;
      have_address = true;
    } else if (key == "realm") {
      info.realm = std::string(value);
    } else if (key == "user") {
      const std::size_t colon = value.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        return failed("a user not in the form name:password: " + utf8::excerpt(value));
      }
      info.users.push_back(
          {std::string(value.substr(0, colon)), std::string(value.substr(colon + 1))});
    } else {
      return failed("an unknown key: " + utf8::excerpt(key));
    }
  }
  if (!have_address) return failed(std::string("no address"));
  if (info.realm.empty()) return failed(std::string("no realm"));
  if (info.users.empty()) return failed(std::string("no user"));
  return info;
}

Answer shared_turn_server() {
  static std::mutex mutex;
  static std::optional<Answer> answer;
  const std::lock_guard lock(mutex);
  if (!answer) answer = first_answer();
  return *answer;
}

}  // namespace devlink::testing
