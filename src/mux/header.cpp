/*
 * Formats a header's decoded fields for logs; fmt prints the uint8_t ones as numbers.
 */
#include "mux/header.h"

#include <fmt/format.h>

namespace brm::mux {

std::string Header::String() const {
  return fmt::format("Vsn:{} Type:{} Flags:{} StreamID:{} Length:{}", Version(), MsgType(), Flags(),
                     StreamID(), Length());
}

}  // namespace brm::mux
