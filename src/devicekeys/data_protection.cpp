#include "devicekeys/data_protection.h"

#ifndef _WIN32

namespace brm::devicekeys {

namespace {

// DPAPI exists only on Windows; the DPAPI backend on another system fails
// its probe and every key operation cleanly instead of pretending to work.
class unavailableProtector final : public DataProtector {
 public:
  Result<std::string> Protect(std::string_view, std::string_view) override {
    return ErrDataProtectionUnavailable;
  }
  Result<SecretBytes> Unprotect(std::string_view, std::string_view) override {
    return ErrDataProtectionUnavailable;
  }
};

}  // namespace

std::shared_ptr<DataProtector> SystemDataProtector() {
  static const auto protector = std::make_shared<unavailableProtector>();
  return protector;
}

}  // namespace brm::devicekeys

#endif  // !_WIN32
