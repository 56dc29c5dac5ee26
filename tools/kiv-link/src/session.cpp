#include "session.hpp"

#include <unistd.h>  // getpid (mingw-w64 has it too)

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "bounded_read.hpp"
#include "config_folder.hpp"
#include "devlink/json/dom.hpp"
#include "devlink/private_files.hpp"
#include "devlink/utf8_path.hpp"

namespace kiv_link {
namespace {

namespace fs = std::filesystem;
using devlink::fail;

// A session is a few hundred bytes; anything much larger is not one.
constexpr std::size_t kMaxSessionBytes = 64 * 1024;

std::string os_error(const std::string& what, const fs::path& path, const std::string& reason) {
  return what + " " + devlink::utf8_path(path) + ": " + reason;
}

const std::string* text_member(const nlohmann::json& doc, const char* name) {
  const auto it = doc.find(name);
  return it != doc.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

#ifndef _WIN32
// `text` as one word for a POSIX shell: as it is when it holds nothing the
// shell would read otherwise, else in single quotes.
std::string shell_word(const std::string& text) {
  const bool plain = !text.empty() && text.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789/._-+,:@%") == std::string::npos;
  if (plain) return text;
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}
#endif

// Why a session file may not be trusted to hold the token: others may read
// or write it (ssh judges its keys the same way). POSIX only: on Windows the
// file's access list is set when it is written (private_files.hpp) and its
// mode bits say nothing about who may read it.
std::optional<std::string> exposed_to_others(const fs::path& path) {
#ifdef _WIN32
  (void)path;
  return std::nullopt;
#else
  std::error_code ec;
  const fs::perms perms = fs::status(path, ec).permissions();
  if (ec || (perms & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none) {
    return std::nullopt;
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(perms & fs::perms::mask));
  const std::string name = devlink::utf8_path(path);
  return "the session " + name + " holds the token but others may access it (mode " + mode +
         "); make it yours alone: chmod 600 " + shell_word(name);
#endif
}

}  // namespace

devlink::Result<fs::path, std::string> default_session_path() {
  auto folder = config_folder();
  if (!folder) return fail(std::move(folder).error());
  return *folder / "kiv-link" / "session.json";
}

devlink::Result<void, std::string> ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::is_directory(dir, ec) || dir == dir.parent_path()) return {};
  if (auto parent = ensure_private_dir(dir.parent_path()); !parent) return parent;
  if (auto made = devlink::private_files::create_private_dir(dir); !made) {
    return fail(os_error("creating", dir, made.error()));
  }
  return {};
}

devlink::Result<void, std::string> save_session(const fs::path& path, const Session& session) {
  const nlohmann::json doc = {{"addr", nlohmann::json::parse(session.addr.to_json())},
                              {"token", session.token},
                              {"device", session.device},
                              {"endpoint", session.endpoint}};
  const std::string bytes = doc.dump(2) + "\n";

  fs::path temp = path;
  temp += ".tmp-" + std::to_string(::getpid());
  // A leftover of a run that died here is ours to replace.
  std::error_code ignored;
  fs::remove(temp, ignored);
  if (auto written = devlink::private_files::write_new_private_file(temp, bytes); !written) {
    fs::remove(temp, ignored);
    return fail(std::move(written).error());
  }
  if (auto replaced = devlink::private_files::replace_file(temp, path); !replaced) {
    return fail(os_error("saving", path, replaced.error()));
  }
  return {};
}

devlink::Result<Session, std::string> load_session(const fs::path& path) {
  auto read = read_file_at_most(path, kMaxSessionBytes);
  if (!read) {
    const ReadError& error = read.error();
    if (error.opening && error.error == ENOENT) {
      return fail("no session at " + devlink::utf8_path(path) +
                  ": pair first (kiv-link pair --help)");
    }
    return fail(os_error(error.opening ? "opening" : "reading", path, std::strerror(error.error)));
  }
  if (auto exposed = exposed_to_others(path)) return fail(std::move(*exposed));
  const std::string& bytes = read->text;

  const auto bad = [&](const std::string& why) {
    return fail("the session " + devlink::utf8_path(path) + " is unusable (" + why +
                "); pair again");
  };
  if (read->too_large) return bad("too large");
  // The reader's message could quote part of the token: it is not shown.
  auto doc = devlink::json::read_value(bytes);
  if (!doc || !doc->is_object()) return bad("not one JSON object");
  const std::string* token = text_member(*doc, "token");
  const std::string* device = text_member(*doc, "device");
  const std::string* endpoint = text_member(*doc, "endpoint");
  if (!token || !device || !endpoint) return bad("token, device or endpoint missing");
  const auto addr = doc->find("addr");
  if (addr == doc->end()) return bad("addr missing");
  auto record = devlink::p2p::AddressRecord::from_json(addr->dump());
  if (!record) return bad(record.error().text);
  return Session{std::move(record).value(), *token, *device, *endpoint};
}

}  // namespace kiv_link
