/*
 * Makes, parses, loads and saves Ed25519 secret keys, each held as PKCS#8 PEM text beside the
 * public id derived from it. Generated and parsed keys both pass through one helper that checks
 * the algorithm, exports the PEM afresh and computes the id, so a key's text and id agree. Loading
 * reads the file's text and hands it to the PEM parser; saving writes the stored text under a
 * temporary name and then moves it into place. Failures come back as error results with a message.
 */
#include "devlink/p2p/secret_key.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "tls.hpp"

namespace devlink::p2p {

namespace {

std::string gnutls_text(int rc) {
  return gnutls_strerror(rc);
}

// Builds the key value from a parsed private key: its PEM and public id.
P2pResult<SecretKey> from_privkey(gnutls_x509_privkey_t key, auto make) {
  // The PKCS#8 import also accepts other algorithms, so this is where, say, an RSA key is turned
  // away before an id is derived from it.
  if (gnutls_x509_privkey_get_pk_algorithm(key) != GNUTLS_PK_EDDSA_ED25519) {
    return fail(p2p_error(errc::invalid_key, std::string("invalid key: not an ed25519 key")));
  }
  gnutls_datum_t pem{};
  int rc =
      gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &pem);
  if (rc < 0)
    return fail(p2p_error(errc::invalid_key, "invalid key: cannot export: " + gnutls_text(rc)));
  // GnuTLS allocates the exported buffer and leaves it to the caller, so the text is copied out by
  // its length before the buffer is freed.
  std::string text(reinterpret_cast<const char*>(pem.data), pem.size);
  gnutls_free(pem.data);
  auto id = detail::public_id_of(key);
  if (!id) return fail(std::move(id).error());
  return make(std::move(text), *id);
}

}  // namespace

SecretKey::SecretKey(std::string pem, EndpointId id)
    : pem_(std::move(pem)), id_(id), certificate_(std::make_shared<detail::CertificateSlot>()) {}

P2pResult<SecretKey> SecretKey::generate() {
  detail::X509Key key;
  int rc = gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_EDDSA_ED25519,
                                        GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_ED25519), 0);
  if (rc < 0) return fail(p2p_error(errc::invalid_key, "cannot generate key: " + gnutls_text(rc)));
  return from_privkey(key.get(),
                      [](std::string pem, EndpointId id) { return SecretKey(std::move(pem), id); });
}

P2pResult<SecretKey> SecretKey::from_pem(std::string_view pem) {
  detail::X509Key key;
  // The view need not end in a zero byte, since its length goes along. The cast only fits the
  // datum's non-const field; the import just reads the bytes.
  gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                      static_cast<unsigned>(pem.size())};
  int rc = gnutls_x509_privkey_import_pkcs8(key.get(), &data, GNUTLS_X509_FMT_PEM, nullptr,
                                            GNUTLS_PKCS_PLAIN);
  if (rc < 0) return fail(p2p_error(errc::invalid_key, "invalid key: " + gnutls_text(rc)));
  return from_privkey(key.get(),
                      [](std::string p, EndpointId id) { return SecretKey(std::move(p), id); });
}

P2pResult<SecretKey> SecretKey::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return fail(p2p_error(errc::key_file,
                          "cannot read key file " + path.string() + ": " + std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  auto key = from_pem(text.str());
  // The parser knows nothing of files, so the path is put in front of its message. An empty file
  // opens well and fails here, as invalid_key rather than key_file.
  if (!key) return fail(p2p_error(errc::invalid_key, path.string() + ": " + key.error().text));
  return key;
}

#ifdef _WIN32
// Windows has no file modes: the file gets the access of its folder (the
// host's state folder admits its owner only). Written whole under a
// temporary name, flushed, then moved over the old file in one step.
P2pResult<bool> SecretKey::save(const std::filesystem::path& path) const {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  auto failed = [&](const char* what) {
    // The text is built before the clean-up, because DeleteFileW can replace the last error.
    std::string text = std::string("cannot ") + what + " key file " + path.string() +
                       ": system error " + std::to_string(::GetLastError());
    ::DeleteFileW(tmp.c_str());
    return fail(p2p_error(errc::key_file, std::move(text)));
  };
  HANDLE file = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failed("write");
  DWORD written = 0;
  const bool ok =
      ::WriteFile(file, pem_.data(), static_cast<DWORD>(pem_.size()), &written, nullptr) &&
      written == pem_.size() && ::FlushFileBuffers(file);
  ::CloseHandle(file);
  if (!ok) return failed("write");
  if (!::MoveFileExW(tmp.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return failed("write");
  }
  return true;
}
#else
P2pResult<bool> SecretKey::save(const std::filesystem::path& path) const {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return fail(p2p_error(errc::key_file,
                          "cannot write key file " + tmp.string() + ": " + std::strerror(errno)));
  auto failed = [&](const char* what) {
    // errno is read before close and unlink, either of which may overwrite it.
    std::string text =
        std::string("cannot ") + what + " key file " + path.string() + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(p2p_error(errc::key_file, std::move(text)));
  };
  // An older file of that name may have had wider permissions.
  if (::fchmod(fd, 0600) != 0) return failed("protect");
  std::size_t done = 0;
  while (done < pem_.size()) {
    // A write may take only part of the text: if 100 of 119 bytes go out, done becomes 100 and the
    // next round writes the last 19.
    ssize_t n = ::write(fd, pem_.data() + done, pem_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed("write");
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return failed("sync");
  // A failed close does not go through failed(), which would close the descriptor a second time.
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return fail(p2p_error(errc::key_file,
                          "cannot write key file " + path.string() + ": " + std::strerror(errno)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string text = "cannot write key file " + path.string() + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return fail(p2p_error(errc::key_file, std::move(text)));
  }
  return true;
}

#endif

}  // namespace devlink::p2p
