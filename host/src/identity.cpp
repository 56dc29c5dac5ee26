#include "identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "state_check.hpp"
#include "tokens.hpp"

namespace kiv_host {

using devlink::fail;
using devlink::p2p::SecretKey;

devlink::Result<StateDir, std::string> prepare_state_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return fail(std::string("the state directory must not be empty"));
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    if (dir.has_parent_path() && !dir.parent_path().empty()) {
      std::filesystem::create_directories(dir.parent_path(), ec);
      if (ec) return fail("cannot create " + dir.parent_path().string() + ": " + ec.message());
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail("cannot create " + dir.string() + ": " + std::strerror(errno));
    }
  }
  if (!std::filesystem::is_directory(dir, ec)) return fail(dir.string() + " is not a directory");
  // Whoever can change the directory can swap the key or the database.
  if (auto unsafe = unsafe_ownership(dir, "state directory")) return fail(std::move(*unsafe));
  return StateDir{dir};
}

namespace {

devlink::Result<bool, std::string> write_private_file(const std::filesystem::path& path,
                                                      const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("cannot create " + path.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      return fail("cannot write " + path.string() + ": " + std::strerror(e));
    }
    done += static_cast<std::size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  const int e = errno;
  ::close(fd);
  if (!synced) return fail("cannot write " + path.string() + ": " + std::strerror(e));
  return true;
}

}  // namespace

devlink::Result<SecretKey, std::string> load_or_create_identity(const StateDir& state) {
  const auto path = state.key_file();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    auto key = SecretKey::generate();
    if (!key) return fail("identity key: " + key.error().text);
    // A random temporary name beside the key, then a hard link: link() never
    // replaces an existing file, so a concurrent creator's key wins cleanly.
    auto suffix = generate_token();
    if (!suffix) return fail("identity key: " + suffix.error());
    const auto temp = state.dir / ("identity.key.tmp-" + *suffix);
    if (auto w = write_private_file(temp, key->pem()); !w)
      return fail("identity key: " + w.error());
    const int linked = ::link(temp.c_str(), path.c_str());
    const int link_errno = errno;
    ::unlink(temp.c_str());
    if (linked != 0 && link_errno != EEXIST) {
      return fail("identity key: cannot create " + path.string() + ": " +
                  std::strerror(link_errno));
    }
    if (linked == 0) {
      const int dfd = ::open(state.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
      }
    }
  }
  if (auto unsafe = unsafe_ownership(path, "identity key")) return fail(std::move(*unsafe));
  auto key = SecretKey::load(path);
  if (!key) return fail("identity key " + path.string() + ": " + key.error().text);
  return std::move(key).value();
}

}  // namespace kiv_host
