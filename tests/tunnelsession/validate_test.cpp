#include "tunnelsession/validate.h"

#include <gtest/gtest.h>

namespace brm::tunnelsession {
namespace {

Device fullDevice() {
  return Device{"dev-1",
                "tenant-a",
                "Tenant A",
                "wss://broker.test:18443/client",
                "/d/broker-root.crt",
                "/d/dev-1.crt",
                "/d/dev-1.key",
                "/d/e2e-ca.crt",
                "install.test",
                ""};
}

TEST(ValidateDeviceTest, RequiredFieldsInOrder) {
  struct Case {
    std::string Device::*field;
    const char* want;
  };
  // Each row clears one more field, so the first message must be the one of
  // the earliest missing field even when later ones are missing too.
  const Case cases[] = {
      {&Device::E2EServerName, "e2e_ca_path + e2e_server_name required"},
      {&Device::E2ECAPath, "e2e_ca_path + e2e_server_name required"},
      {&Device::DeviceKeyPath, "broker_ca_path / device_cert_path / device_key_path all required"},
      {&Device::DeviceCertPath, "broker_ca_path / device_cert_path / device_key_path all required"},
      {&Device::BrokerCAPath, "broker_ca_path / device_cert_path / device_key_path all required"},
      {&Device::BrokerURL, "broker_url required"},
      {&Device::TenantID, "tenant_id required"},
      {&Device::DeviceID, "device_id required"},
  };
  Device d = fullDevice();
  d.ListenAddr = "not even an address";
  for (const auto& c : cases) {
    d.*c.field = "";
    auto res = ValidateDevice(d);
    ASSERT_FALSE(res.ok()) << c.want;
    EXPECT_EQ(res.err().Text(), c.want);
  }
  // Each field alone is checked too.
  for (const auto& c : cases) {
    Device one = fullDevice();
    one.*c.field = "";
    auto res = ValidateDevice(one);
    ASSERT_FALSE(res.ok()) << c.want;
    EXPECT_EQ(res.err().Text(), c.want);
  }
}

TEST(ValidateDeviceTest, ListenAddr) {
  const std::string loopback = "device \"dev-1\": listen_addr must be loopback (127.0.0.0/8 or ::1), got ";
  struct Case {
    std::string addr;
    std::string want_addr;  // normalised address on success
    std::string want_err;   // whole error text, empty for success
  };
  const Case cases[] = {
      {"", "127.0.0.1:0", ""},
      {"127.0.0.1:8080", "127.0.0.1:8080", ""},
      {"127.9.9.9:65000", "127.9.9.9:65000", ""},
      {"[::1]:0", "[::1]:0", ""},
      {"[::ffff:127.0.0.2]:80", "[::ffff:127.0.0.2]:80", ""},
      {"127.0.0.1:http", "127.0.0.1:http", ""},  // the port is not checked
      {":8080", "", loopback + "\":8080\""},
      {"localhost:8080", "", loopback + "\"localhost:8080\""},
      {"0.0.0.0:8080", "", loopback + "\"0.0.0.0:8080\""},
      {"10.1.2.3:8080", "", loopback + "\"10.1.2.3:8080\""},
      {"[::2]:8080", "", loopback + "\"[::2]:8080\""},
      {"[::]:8080", "", loopback + "\"[::]:8080\""},
      {"127.0.0.1", "",
       "listen_addr must be host:port, got \"127.0.0.1\": address 127.0.0.1: missing port in address"},
      {"::1:80", "",
       "listen_addr must be host:port, got \"::1:80\": address ::1:80: too many colons in address"},
  };
  for (const auto& c : cases) {
    Device d = fullDevice();
    d.ListenAddr = c.addr;
    auto res = ValidateDevice(d);
    if (c.want_err.empty()) {
      ASSERT_TRUE(res.ok()) << c.addr << ": " << res.err().Text();
      Device want = fullDevice();
      want.ListenAddr = c.want_addr;
      EXPECT_EQ(*res, want) << c.addr;
    } else {
      ASSERT_FALSE(res.ok()) << c.addr;
      EXPECT_EQ(res.err().Text(), c.want_err);
    }
  }
}

TEST(ValidateDeviceTest, SplitErrorIsKeptAsCause) {
  Device d = fullDevice();
  d.ListenAddr = "127.0.0.1";
  auto res = ValidateDevice(d);
  ASSERT_FALSE(res.ok());
  ASSERT_FALSE(res.err().Unwrap().ok());
  EXPECT_EQ(res.err().Unwrap().Text(), "address 127.0.0.1: missing port in address");
}

}  // namespace
}  // namespace brm::tunnelsession
