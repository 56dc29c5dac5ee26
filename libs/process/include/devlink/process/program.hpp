#pragma once
// What every program of this project does first, the same on every system:
// its arguments as UTF-8 texts, and standard streams that pass bytes
// unchanged. On Windows `argv` holds the arguments in the system's code page
// and the C runtime turns every line feed written into a carriage return and
// a line feed; there the arguments are read again from the wide command line
// and the three streams are put in binary mode. Elsewhere argv is returned
// as it is.

#include <string>
#include <vector>

namespace devlink::process {

// Call once, at the start of main, before anything is written.
std::vector<std::string> start_program(int argc, char** argv);

}  // namespace devlink::process
