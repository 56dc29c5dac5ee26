#pragma once
// What every system's launcher shares, and the one step of capture() each
// system does its own way.

#include <chrono>
#include <memory>
#include <string>

#include "devlink/process/child.hpp"

namespace devlink::process {

// Whether any text of `options` holds a NUL: the child would get it cut short.
bool holds_nul(const LaunchOptions& options);

// The reading side of capture(), one per system: poll() on POSIX,
// overlapped reads on Windows. Created per capture; reads it has in flight
// end with it.
class OutputReads {
 public:
  OutputReads();
  ~OutputReads();
  OutputReads(const OutputReads&) = delete;
  OutputReads& operator=(const OutputReads&) = delete;

  // Waits at most `left` for bytes on the open ones of `ends` (the child's
  // standard output and error) and appends what arrives to the matching
  // `bufs`; an end that reaches its end of file, or fails, is reset. Fails
  // only when the waiting itself fails, with the text capture() returns.
  Result<void, std::string> next(UniqueFd* const (&ends)[2], std::string* const (&bufs)[2],
                                 std::chrono::milliseconds left);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A short pause between looks at a child that has closed its outputs.
void pause_briefly();

}  // namespace devlink::process
