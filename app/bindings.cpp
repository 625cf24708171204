/*
 * Fills the table of App methods that the page may call and runs them by name. BuildMethodTable
 * binds each method to the shared App; Call then finds the entry, insists on an array and runs the
 * wrapper made by Bind, which checks the argument count and types before it reaches the App.
 */
#include "app/bindings.h"

#include "base/strings.h"

namespace brm::app {

namespace detail {

std::string jsonKind(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

}  // namespace detail

Result<json> MethodTable::Call(const std::string& name, const json& args) const {
  auto it = methods_.find(name);
  if (it == methods_.end()) return Error::New(fmt::format("unknown method {}", Quote(name)));
  if (!args.is_array()) return Error::New(fmt::format("{}: arguments must be a list", name));
  // A std::exception thrown by the method or by a JSON conversion becomes an ordinary error with
  // the method's name in front, so it does not unwind into the caller.
  try {
    return it->second(args);
  } catch (const std::exception& e) {
    return Error::New(fmt::format("{}: {}", name, e.what()));
  }
}

std::vector<std::string> MethodTable::Names() const {
  std::vector<std::string> names;
  // The map keeps its keys sorted, so the names come out in byte order and not in the order of
  // binding.
  for (const auto& [name, fn] : methods_) names.push_back(name);
  return names;
}

// Each entry holds its own shared_ptr, so the App lives at least as long as the table or a copy of
// it. The string is the name the page must send; binding a name twice silently replaces the first
// entry.
MethodTable BuildMethodTable(const std::shared_ptr<App>& app) {
  MethodTable t;
  t.Bind("ActiveDevice", app, &App::ActiveDevice);
  t.Bind("AppInfo", app, &App::AppInfo);
  t.Bind("ExportEventLog", app, &App::ExportEventLog);
  t.Bind("BrowserOpenURL", app, &App::BrowserOpenURL);
  t.Bind("ClearStepUp", app, &App::ClearStepUp);
  t.Bind("Connect", app, &App::Connect);
  t.Bind("ConnectDevice", app, &App::ConnectDevice);
  t.Bind("ConnectionAction", app, &App::ConnectionAction);
  t.Bind("DisableNativeSSH", app, &App::DisableNativeSSH);
  t.Bind("Disconnect", app, &App::Disconnect);
  t.Bind("EnableNativeSSH", app, &App::EnableNativeSSH);
  t.Bind("NativeSSHStatus", app, &App::NativeSSHStatus);
  t.Bind("OpenActiveInBrowser", app, &App::OpenActiveInBrowser);
  t.Bind("RequestBrokerStepUp", app, &App::RequestBrokerStepUp);
  t.Bind("RequestPasswordChange", app, &App::RequestPasswordChange);
  t.Bind("RequestSessionTicket", app, &App::RequestSessionTicket);
  t.Bind("RequestTOTPSetup", app, &App::RequestTOTPSetup);
  t.Bind("RequestTOTPStatus", app, &App::RequestTOTPStatus);
  t.Bind("VerifyTOTPCode", app, &App::VerifyTOTPCode);
  t.Bind("ConfigStatus", app, &App::ConfigStatus);
  t.Bind("EnrollDevice", app, &App::EnrollDevice);
  t.Bind("ListDevices", app, &App::ListDevices);
  t.Bind("ParseEnrollmentURI", app, &App::ParseEnrollmentURI);
  t.Bind("RemoveDevice", app, &App::RemoveDevice);
  return t;
}

}  // namespace brm::app
