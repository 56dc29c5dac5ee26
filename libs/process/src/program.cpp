/*
 * Returns the arguments as UTF-8 on Windows, after switching the standard streams to binary;
 * elsewhere copies argv.
 */
#include "devlink/process/program.hpp"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which they need.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#endif

namespace devlink::process {

#ifdef _WIN32
namespace {

std::string narrow(const wchar_t* text) {
  // Length -1 makes the size count the ending NUL: "abc" gives 4, so out holds 3. Failure gives 0
  // and an empty text.
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  if (size > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

std::vector<std::string> start_program(int argc, char** argv) {
  // Text mode would translate line ends and stop reading at Ctrl-Z.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  // The fallback keeps argv's own encoding.
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}
#else
std::vector<std::string> start_program(int argc, char** argv) {
  return {argv, argv + argc};
}
#endif

}  // namespace devlink::process
