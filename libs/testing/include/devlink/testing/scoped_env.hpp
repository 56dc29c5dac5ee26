#pragma once
// A variable of this process's environment set (or removed) for the life of
// the object; the value it had, or its absence, comes back afterwards. The C
// runtime's copy is changed, which getenv and _wgetenv read.

#include <cstdlib>
#include <optional>
#include <string>

namespace devlink::testing {

class ScopedEnv {
 public:
  // `value` nullptr: the variable is removed.
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }

 private:
  void set(const char* value) {
#ifdef _WIN32
    // An empty value removes the variable.
    ::_putenv_s(name_.c_str(), value ? value : "");
#else
    if (value) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
#endif
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace devlink::testing
