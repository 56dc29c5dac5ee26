/*
 * Does the same work through the Windows API, with an access list in place of mode bits. OwnerOnly
 * builds that list from the process token; creating calls take it as their security attributes, so
 * a new file or folder has it from the start, while make_private_file also sets it on a file that
 * exists. Each function that needs the list checks ok() before using it. The last error is read
 * before clean-up calls, which may overwrite it.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <cstdint>
#include <system_error>
#include <vector>

#include "devlink/private_files.hpp"
#include "devlink/utf8_path.hpp"

namespace devlink::private_files {

namespace {

// Texts name files in UTF-8: the narrow form of a path converts through the
// code page, which may not hold its name.
using devlink::utf8_path;

// Reads the calling thread's last error, so it must run before another API call replaces it.
std::string last_error() {
  return std::system_category().message(static_cast<int>(::GetLastError()));
}

// An access list with one entry: full access for the user running the program,
// inherited by the files and folders made inside. Kept with the memory it
// lives in.
class OwnerOnly {
 public:
  // Any failure returns early or stops the chain below and leaves ok_ false.
  OwnerOnly() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    // The first call has no buffer and only reports the size needed; the second fills the buffer.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    const bool got = ::GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    ::CloseHandle(token);
    if (!got) return;
    // Points into user_, which must not be resized while the SID is in use.
    const PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    // ACCESS_ALLOWED_ACE already counts the first four bytes of the SID, so this is slightly more
    // than needed: for a 28-byte SID, 8 + 12 + 28 = 48 where 44 would do.
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid));
    // Stops at the first step that fails. The protected flag in the last step keeps the parent
    // folder's entries from being added to the list.
    ok_ = ::InitializeAcl(acl(), static_cast<DWORD>(acl_.size()), ACL_REVISION) &&
          ::AddAccessAllowedAceEx(acl(), ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                  FILE_ALL_ACCESS, sid) &&
          ::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
          ::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl(), FALSE) &&
          ::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    // The final FALSE keeps handles opened with these attributes from being inherited by child
    // processes.
    attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
  }
  // descriptor_ and attributes_ hold pointers into this very object; a copy's would still point
  // into the original.
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;

  bool ok() const { return ok_; }
  PACL acl() { return reinterpret_cast<PACL>(acl_.data()); }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  // Holds the TOKEN_USER structure and the SID it points to.
  std::vector<std::uint8_t> user_;
  // The list's storage; descriptor_ points here, so it must live as long as the attributes are in
  // use.
  std::vector<std::uint8_t> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool ok_ = false;
};

}  // namespace

Result<bool, std::string> create_private_dir(const std::filesystem::path& dir) {
  OwnerOnly access;
  if (!access.ok()) return fail("cannot build an access list for the user: " + last_error());
  // The list applies only to a folder made by this call.
  if (!::CreateDirectoryW(dir.c_str(), access.attributes()) &&
      ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return fail(last_error());
  }
  return true;
}

std::optional<std::string> unsafe_ownership(const std::filesystem::path&, std::string_view) {
  return std::nullopt;
}

Result<bool, std::string> write_new_private_file(const std::filesystem::path& path,
                                                 const std::string& text) {
  OwnerOnly access;
  if (!access.ok()) return fail("cannot create " + utf8_path(path) + ": " + last_error());
  // CREATE_NEW fails when the name is taken, and share mode 0 keeps others from opening the file
  // until it is closed.
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, access.attributes(), CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return fail("cannot create " + utf8_path(path) + ": " + last_error());
  DWORD written = 0;
  // Success needs the write, the full count and the flush. A text too long for a DWORD has its
  // size cut by the cast, so the count differs and the call fails.
  const bool ok =
      ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
      written == text.size() && ::FlushFileBuffers(file);
  const std::string reason = ok ? std::string() : last_error();
  ::CloseHandle(file);
  if (!ok) return fail("cannot write " + utf8_path(path) + ": " + reason);
  return true;
}

// A move without MOVEFILE_REPLACE_EXISTING never replaces a file, so a
// concurrent creator's file wins cleanly.
Result<bool, std::string> publish_unless_exists(const std::filesystem::path& from,
                                                const std::filesystem::path& to) {
  // Write-through returns only once the move is on the disk. Without the flag that allows copying,
  // a move to another volume fails, so a half-copied file never appears under `to`.
  const bool moved = ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH);
  // Only meaningful when the move failed; read now because DeleteFileW may change it.
  const DWORD error = ::GetLastError();
  if (moved) return true;
  ::DeleteFileW(from.c_str());
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return false;
  return fail("cannot create " + utf8_path(to) + ": " +
              std::system_category().message(static_cast<int>(error)));
}

// A move with MOVEFILE_REPLACE_EXISTING swaps the name over in one step; the
// moved file keeps its own access list.
Result<bool, std::string> replace_file(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  // Taken before `from` is deleted, for the same reason.
  const std::string reason = last_error();
  ::DeleteFileW(from.c_str());
  return fail(reason);
}

Result<bool, std::string> make_private_file(const std::filesystem::path& path) {
  OwnerOnly access;
  if (!access.ok()) return fail("cannot build an access list for the user: " + last_error());
  // OPEN_ALWAYS uses the attributes only when it creates the file, so an existing one still has
  // its old list at this point. WRITE_DAC is the right the next call needs.
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | WRITE_DAC,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, access.attributes(),
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(last_error());
  // Replaces the list and drops inherited entries, leaving owner and group alone. For a file just
  // created it sets the same list again.
  const DWORD set = ::SetSecurityInfo(
      file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, access.acl(), nullptr);
  ::CloseHandle(file);
  // SetSecurityInfo returns its error code directly, so last_error() is not used.
  if (set != ERROR_SUCCESS) return fail(std::system_category().message(static_cast<int>(set)));
  return true;
}

}  // namespace devlink::private_files
