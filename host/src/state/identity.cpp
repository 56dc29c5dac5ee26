#include "state/identity.hpp"

#include <system_error>

#include "devlink/private_files.hpp"
#include "state/tokens.hpp"

namespace kiv_host {

using devlink::fail;
using devlink::p2p::SecretKey;
using devlink::private_files::publish_unless_exists;
using devlink::private_files::unsafe_ownership;
using devlink::private_files::write_new_private_file;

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
    if (!suffix) return fail("identity key: " + suffix.error());
    const auto temp = state.dir / ("identity.key.tmp-" + *suffix);
    if (auto w = write_new_private_file(temp, key->pem()); !w)
      return fail("identity key: " + w.error());
    if (auto published = publish_unless_exists(temp, path); !published)
      return fail("identity key: " + published.error());
  }
  if (auto unsafe = unsafe_ownership(path, "identity key")) return fail(std::move(*unsafe));
  auto key = SecretKey::load(path);
  if (!key) return fail("identity key " + path.string() + ": " + key.error().text);
  return std::move(key).value();
}

}  // namespace kiv_host
