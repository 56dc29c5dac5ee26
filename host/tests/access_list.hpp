#pragma once
// Windows: whether a file or folder admits the user running the test and no
// one else, by a protected access list (nothing inherited from its parent).

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kiv_host_test {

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

}  // namespace kiv_host_test
#endif
