// Process-wide settings that a test changes for its own duration only: a
// replaceable function or other global, and an environment variable. Each
// puts back exactly what it found when it goes out of scope (also when an
// assertion ends the test early), so no test leaks its fake into the next.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>

namespace brm::testing {

template <class T>
class ScopedOverride {
 public:
  ScopedOverride(T& target, T value) : target_(target), saved_(std::move(target)) {
    target_ = std::move(value);
  }
  ~ScopedOverride() { Restore(); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

  // Puts the saved value back now; later calls and the destructor do nothing.
  void Restore() {
    if (restored_) return;
    target_ = saved_;
    restored_ = true;
  }

 private:
  T& target_;
  T saved_;
  bool restored_ = false;
};

class ScopedEnv {
 public:
  // Sets name to value, or removes it when value is nullopt.
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) saved_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace brm::testing
