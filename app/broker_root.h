// The broker root certificate built into the program: the trust anchor for
// the broker, stored beside each enrolled device's files.
#pragma once

#include <string_view>

namespace brm::app {

// PEM text of the certificate, as built in.
std::string_view BuiltinBrokerRootPEM();
// "deployment" when the build was given the deployment's root, otherwise
// "development" (a root generated for the development broker).
std::string_view BuiltinBrokerRootKind();

}  // namespace brm::app
