/*
 * Reads the host's secret key from the state directory and, when asked to, makes one first. Both
 * entry points end in the same ownership check and parse, so a key just written is judged like an
 * old one. Creation writes a whole temporary file and publishes it under the final name only while
 * that name is free.
 */
#include "state/identity.hpp"

#include <system_error>

#include "devlink/private_files.hpp"
#include "state/tokens.hpp"

namespace kiv_host {

using devlink::p2p::SecretKey;
using devlink::private_files::publish_unless_exists;
using devlink::private_files::unsafe_ownership;
using devlink::private_files::write_new_private_file;

namespace {

// The key in an existing file, unless others could have changed it.
StateResult<SecretKey> load_existing(const std::filesystem::path& path) {
  // Ownership is judged before the content, so a file that fails both tests is reported as unsafe,
  // not as corrupt.
  if (auto unsafe = unsafe_ownership(path, "identity key"))
    return state_fail(state_errc::identity_unsafe, std::move(*unsafe));
  auto key = SecretKey::load(path);
  if (!key) {
    return state_fail(state_errc::identity_corrupt,
                      "identity key " + path.string() + ": " + key.error().text);
  }
  return std::move(key).value();
}

}  // namespace

StateResult<std::optional<SecretKey>> load_identity(const StateDir& state) {
  const auto path = state.key_file();
  std::error_code ec;
  // No file is a success holding an empty optional, which open_state tells apart from a key that
  // was refused.
  if (!std::filesystem::exists(path, ec)) return std::optional<SecretKey>();
  auto key = load_existing(path);
  if (!key) return devlink::fail(std::move(key).error());
  return std::optional<SecretKey>(std::move(key).value());
}

StateResult<SecretKey> load_or_create_identity(const StateDir& state) {
  constexpr state_errc not_created = state_errc::identity_not_created;
  const auto path = state.key_file();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    auto key = SecretKey::generate();
    if (!key) return state_fail(not_created, "identity key: " + key.error().text);
    // A random temporary name beside the key, then published under its name
    // unless a concurrent creator's key got there first.
    auto suffix = generate_token();
    if (!suffix) return state_fail(not_created, "identity key: " + suffix.error().text);
    const auto temp = state.dir / ("identity.key.tmp-" + *suffix);
    if (auto w = write_new_private_file(temp, key->pem()); !w)
      return state_fail(not_created, "identity key: " + w.error());
    if (auto published = publish_unless_exists(temp, path); !published)
      return state_fail(not_created, "identity key: " + published.error());
  }
  // The key is read back from the file instead of returning the generated one: when another
  // process published first, the file holds that process's key.
  return load_existing(path);
}

}  // namespace kiv_host
