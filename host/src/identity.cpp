/*
 * Prepares the host's state directory and gets the identity key out of it. prepare_state_dir
 * yields the StateDir that both key functions take, so it comes first and its ownership check
 * covers the place where the key will lie. load_identity only reads, while load_or_create_identity
 * fills a gap by writing a complete temporary file and publishing it under the final name.
 * Failures come back as texts for the caller to show.
 */
#include "identity.hpp"

#include <system_error>

#include "devlink/private_files.hpp"
#include "tokens.hpp"

namespace kiv_host {

using devlink::fail;
using devlink::p2p::SecretKey;
using devlink::private_files::create_private_dir;
using devlink::private_files::publish_unless_exists;
using devlink::private_files::unsafe_ownership;
using devlink::private_files::write_new_private_file;

devlink::Result<StateDir, std::string> prepare_state_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return fail(std::string("the state directory must not be empty"));
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    // A bare relative name such as "state" has an empty parent path, and there is nothing to
    // create above it.
    if (dir.has_parent_path() && !dir.parent_path().empty()) {
      std::filesystem::create_directories(dir.parent_path(), ec);
      if (ec) return fail("cannot create " + dir.parent_path().string() + ": " + ec.message());
    }
    if (auto created = create_private_dir(dir); !created) {
      return fail("cannot create " + dir.string() + ": " + created.error());
    }
  }
  // Catches a path that already existed as something else, such as a regular file.
  if (!std::filesystem::is_directory(dir, ec)) return fail(dir.string() + " is not a directory");
  // Whoever can change the directory can swap the key or the database.
  if (auto unsafe = unsafe_ownership(dir, "state directory")) return fail(std::move(*unsafe));
  return StateDir{dir};
}

// Two layers of result: an error means a key file is there but was refused or unreadable, while
// success with an empty optional means no key has been made yet.
devlink::Result<std::optional<SecretKey>, std::string> load_identity(const StateDir& state) {
  const auto path = state.key_file();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::optional<SecretKey>();
  if (auto unsafe = unsafe_ownership(path, "identity key")) return fail(std::move(*unsafe));
  auto key = SecretKey::load(path);
  if (!key) return fail("identity key " + path.string() + ": " + key.error().text);
  return std::optional<SecretKey>(std::move(key).value());
}

devlink::Result<SecretKey, std::string> load_or_create_identity(const StateDir& state) {
  const auto path = state.key_file();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    auto key = SecretKey::generate();
    if (!key) return fail("identity key: " + key.error().text);
    // A random temporary name beside the key, then published under its name
    // unless a concurrent creator's key got there first.
    auto suffix = generate_token();
    // The random suffix keeps two processes starting together from writing to the same temporary
    // file.
    if (!suffix) return fail("identity key: " + suffix.error());
    const auto temp = state.dir / ("identity.key.tmp-" + *suffix);
    if (auto w = write_new_private_file(temp, key->pem()); !w)
      return fail("identity key: " + w.error());
    if (auto published = publish_unless_exists(temp, path); !published)
      return fail("identity key: " + published.error());
  }
  // The key is read back from its final path even right after generating one: if another process
  // published first, the key made here is not the one on disk and must not be used.
  if (auto unsafe = unsafe_ownership(path, "identity key")) return fail(std::move(*unsafe));
  auto key = SecretKey::load(path);
  if (!key) return fail("identity key " + path.string() + ": " + key.error().text);
  return std::move(key).value();
}

}  // namespace kiv_host
