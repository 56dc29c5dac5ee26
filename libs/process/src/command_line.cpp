/*
 * Joins a program path and its arguments into one line that the Windows parser splits back into
 * the same texts. Arguments are escaped by quote_argument, the program only wrapped in quotes.
 */
#include "devlink/process/command_line.hpp"

namespace devlink::process {

std::string quote_argument(std::string_view arg) {
  // An empty argument falls through and becomes a pair of quotes.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    // The run is counted first because its escaping depends on what follows: two backslashes
    // before a quote become five.
    while (i < arg.size() && arg[i] == '\\') {
      ++backslashes;
      ++i;
    }
    if (i == arg.size()) {
      // Before the closing quote every backslash is doubled.
      out.append(backslashes * 2, '\\');
      break;
    }
    if (arg[i] == '"') {
      // Doubled backslashes stay backslashes; one more escapes the quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    out.push_back(arg[i]);
  }
  out.push_back('"');
  return out;
}

Result<std::string, std::string> command_line(std::string_view program,
                                              const std::vector<std::string>& args) {
  if (program.find('"') != std::string_view::npos) {
    return fail(std::string("the program path holds a quote"));
  }
  std::string line = "\"";
  line.append(program);
  line.push_back('"');
  for (const auto& a : args) {
    line.push_back(' ');
    line += quote_argument(a);
  }
  return line;
}

}  // namespace devlink::process
