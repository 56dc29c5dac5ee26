#pragma once
// Who may touch a file or folder, as the tests of private files see it: its
// mode bits on POSIX; on Windows whether it admits the user running the test
// and no one else, by a protected access list (nothing inherited from its
// parent). Wine keeps no access lists on a Linux file system (it reports
// lists made from the file modes), so the Windows check means something on
// Windows only (see wine.hpp).

#include <cstdio>
#include <filesystem>
#include <string>

#include "devlink/testing/wine.hpp"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <vector>
#else
#include <sys/stat.h>
#endif

namespace devlink::testing {

#ifdef _WIN32

// Empty when `path` admits only the current user; otherwise what is wrong.
inline std::string owner_only_problem(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return "no access list";
  }
  std::string problem;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
  ::CloseHandle(token);
  const PSID me = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  if (dacl == nullptr) {
    problem = "a null access list admits everyone";
  } else if ((control & SE_DACL_PROTECTED) == 0) {
    problem = "the access list inherits its parent's";
  } else {
    for (DWORD i = 0; i < dacl->AceCount && problem.empty(); ++i) {
      void* ace = nullptr;
      ::GetAce(dacl, i, &ace);
      const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
          !::EqualSid(const_cast<DWORD*>(&allowed->SidStart), me)) {
        problem = "another account is admitted";
      }
    }
    if (problem.empty() && dacl->AceCount == 0) problem = "no one is admitted";
  }
  ::LocalFree(descriptor);
  return problem;
}

#else
// Sets the umask for the life of the object: a test of private files sets a
// permissive one, so nothing passes by the umask's grace.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// The permission bits of `path` (0 when it cannot be inspected).
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}
#endif

// Why `path` does not admit the user alone: on POSIX its mode is not
// `posix_mode`; on Windows its access list admits more (owner_only_problem).
// Empty when it does, and always under wine.
inline std::string private_access_problem(const std::filesystem::path& path, unsigned posix_mode) {
#ifdef _WIN32
  (void)posix_mode;
  return under_wine() ? std::string() : owner_only_problem(path);
#else
  const unsigned mode = mode_of(path);
  if (mode == posix_mode) return {};
  char text[48];
  std::snprintf(text, sizeof text, "mode %04o, not %04o", mode, posix_mode);
  return text;
#endif
}

}  // namespace devlink::testing
