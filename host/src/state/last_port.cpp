/*
 * Keeps one port as decimal text and a line feed. Loading answers a file that is not exactly that
 * with nothing; saving fills a temporary file beside the real one and then puts it in place, and
 * returns a reason only on failure.
 */
#include "state/last_port.hpp"

#include <charconv>
#include <fstream>
#include <system_error>

#include "devlink/private_files.hpp"

namespace kiv_host {
namespace {

std::filesystem::path port_file(const StateDir& state) {
  return state.dir / "last-port";
}

}  // namespace

std::optional<std::uint16_t> load_last_port(const StateDir& state) {
  std::ifstream in(port_file(state), std::ios::binary);
  if (!in) return std::nullopt;
  // A port and a line feed; anything longer is not one.
  char text[8] = {};
  in.read(text, sizeof text);
  std::size_t size = static_cast<std::size_t>(in.gcount());
  // The longest valid text, "65535\n", takes 6 bytes, so a full 8-byte buffer cannot be a port.
  if (size == sizeof text) return std::nullopt;
  if (size > 0 && text[size - 1] == '\n') --size;
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text, text + size, port);
  // 65536 fails as out of range, "80x" leaves `end` short of the text, and 0 is no port to come
  // back on.
  if (size == 0 || error != std::errc() || end != text + size || port == 0) return std::nullopt;
  return port;
}

std::optional<std::string> save_last_port(const StateDir& state, std::uint16_t port) {
  const std::filesystem::path file = port_file(state);
  std::filesystem::path temp = file;
  temp += ".tmp";
  std::error_code ignored;
  std::filesystem::remove(temp, ignored);  // a leftover of a run that died here
  auto written = devlink::private_files::write_new_private_file(temp, std::to_string(port) + "\n");
  if (!written) {
    std::filesystem::remove(temp, ignored);
    return written.error();
  }
  if (auto replaced = devlink::private_files::replace_file(temp, file); !replaced) {
    return "keeping the port in " + file.string() + ": " + replaced.error();
  }
  return std::nullopt;
}

}  // namespace kiv_host
