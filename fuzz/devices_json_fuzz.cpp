// devices.json: any file loads or fails cleanly; what loads is written out in
// a form that loads back the same.
#include <unistd.h>

#include <fstream>

#include "deviceconfig/config.h"
#include "fuzz_util.h"

using namespace brm;

namespace {

// The process id keeps fuzzers running side by side from overwriting each other's file; within a
// process each load reuses the same path.
std::string scratchFile() {
  static const std::string path = [] {
    const char* shm = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(shm) + "/brm-fuzz-devices-" + std::to_string(::getpid()) + ".json";
  }();
  return path;
}

Result<deviceconfig::Config> loadText(std::string_view text) {
  const std::string& path = scratchFile();
  {
    // The inner scope closes the stream, which flushes it, before LoadConfig opens the file.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  return deviceconfig::LoadConfig(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto first = loadText(fuzz::AsText(data, size));
  if (!first.ok()) return 0;
  std::string written = deviceconfig::MarshalConfig(*first);
  auto second = loadText(written);
  BRM_FUZZ_CHECK(second.ok(), written + "\n" + second.err().Text());
  BRM_FUZZ_CHECK(*second == *first, written);
  // Equal configs alone would not show that the text is stable, so the second marshalling must
  // match the first byte for byte.
  BRM_FUZZ_CHECK(deviceconfig::MarshalConfig(*second) == written, written);
  return 0;
}
