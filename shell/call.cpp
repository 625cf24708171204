/*
 * Turns the outcome of one page call, whether a value, an error or a thrown std::exception, into a
 * JSON object that keeps the call's id.
 */
#include <exception>

#include "shell/shell.h"

namespace brm::shell {

json AnswerCall(const CallFunc& call, const json& id, const std::string& method, const json& args,
                std::string_view who) {
  json out{{"id", id}};
  if (!call) {
    out["error"] = std::string(who) + ": no methods";
    return out;
  }
  try {
    Result<json> r = call(method, args);
    if (r.ok()) {
      out["result"] = *r;
    } else {
      out["error"] = r.err().Text();
      // Without a hint on the error the key is left out.
      if (const Hint* h = r.err().As<Hint>()) out["hint"] = h->Text;
    }
  } catch (const std::exception& e) {
    out["error"] = std::string(who) + ": call failed: " + e.what();
  }
  return out;
}

}  // namespace brm::shell
