/*
 * Reads byte by byte, so whatever follows the line feed stays in the pipe for the next call.
 */
#include "support.hpp"

namespace devlink::process::test {

std::string read_line(UniqueFd& pipe, std::size_t max) {
  std::string line;
  char c = 0;
  while (line.size() < max) {
    auto n = read_some(pipe, &c, 1);
    if (!n || *n == 0 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

}  // namespace devlink::process::test
