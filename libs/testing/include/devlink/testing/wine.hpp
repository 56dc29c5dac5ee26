#pragma once
// Whether the test program runs under wine rather than on Windows itself. A
// few behaviours of the system that tests rely on are missing from wine (an
// ICMP "port unreachable" never reaches a UDP socket there); such a test
// skips under wine, saying why, and still runs on Windows.

#ifdef _WIN32
#include <windows.h>
#endif

namespace devlink::testing {

inline bool under_wine() {
#ifdef _WIN32
  const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace devlink::testing
