#include "session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "bounded_read.hpp"
#include "devlink/json/dom.hpp"

namespace kiv_link {
namespace {

namespace fs = std::filesystem;
using devlink::fail;

// A session is a few hundred bytes; anything much larger is not one.
constexpr std::size_t kMaxSessionBytes = 64 * 1024;

std::string os_error(const std::string& what, const fs::path& path, int error) {
  return what + " " + path.string() + ": " + std::strerror(error);
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

const std::string* text_member(const nlohmann::json& doc, const char* name) {
  const auto it = doc.find(name);
  return it != doc.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

devlink::Result<fs::path, std::string> default_session_path() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && fs::path(xdg).is_absolute()) {
    return fs::path(xdg) / "kiv-link" / "session.json";
  }
  if (const char* home = std::getenv("HOME"); home && fs::path(home).is_absolute()) {
    return fs::path(home) / ".config" / "kiv-link" / "session.json";
  }
  return fail(
      std::string("no configuration folder (set HOME or XDG_CONFIG_HOME, or give --session)"));
}

devlink::Result<void, std::string> ensure_private_dir(const fs::path& dir) {
  if (dir.empty() || fs::is_directory(dir)) return {};
  if (auto parent = ensure_private_dir(dir.parent_path()); !parent) return parent;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(os_error("creating", dir, errno));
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
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error("creating", temp, errno));
  const bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
  const int write_error = errno;
  if (::close(fd) != 0 || !written) {
    ::unlink(temp.c_str());
    return fail(os_error("writing", temp, written ? errno : write_error));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return fail(os_error("saving", path, error));
  }
  return {};
}

devlink::Result<Session, std::string> load_session(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      return fail("no session at " + path.string() + ": pair first (kiv-link pair --help)");
    }
    return fail(os_error("opening", path, errno));
  }
  auto read = read_at_most(fd, kMaxSessionBytes);
  ::close(fd);
  if (!read) return fail(os_error("reading", path, read.error()));
  const std::string& bytes = read->text;

  const auto bad = [&](const std::string& why) {
    return fail("the session " + path.string() + " is unusable (" + why + "); pair again");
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
