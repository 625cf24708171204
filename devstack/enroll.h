// The broker's enrollment endpoint: one-time tokens from the links this
// deployment issued, a device certificate for each accepted request.
#pragma once

#include <chrono>
#include <memory>

#include "devstack/pki.h"
#include "devstack/state.h"
#include "http/http.h"

namespace brm::devstack {

inline constexpr const char* kEnrollmentPath = "/api/enrollment/device";
inline constexpr size_t kMaxEnrollmentBody = 65536;

class EnrollmentEndpoint {
 public:
  EnrollmentEndpoint(std::shared_ptr<State> state, std::shared_ptr<CA> broker_ca,
                     std::chrono::seconds cert_validity)
      : state_(std::move(state)), broker_ca_(std::move(broker_ca)), cert_validity_(cert_validity) {}

  // Answers one request: 201 with the enrollment result, or a refusal whose
  // JSON body names the reason. Reads the request body itself.
  net::http::Response Handle(net::http::Request& req);

 private:
  net::http::Response Refuse(int status, const std::string& text);

  std::shared_ptr<State> state_;
  std::shared_ptr<CA> broker_ca_;
  std::chrono::seconds cert_validity_;
};

}  // namespace brm::devstack
