/*
 * Builds the typed error for key protection failures, composing its text before the strings are
 * moved into the record.
 */
#include "devicekeys/errors.h"

namespace brm::devicekeys {

Error NewKeyError(std::string code, std::string backend, std::string op, Error cause) {
  std::string text = "device key " + op + " failed";
  if (!backend.empty()) text += " for " + backend;
  text += ": " + code;
  KeyError rec{std::move(code), std::move(backend), std::move(op), cause};
  return Error::Typed(std::move(rec), std::move(text), cause);
}

}  // namespace brm::devicekeys
