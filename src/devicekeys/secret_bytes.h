// A byte buffer for key material that is wiped when it goes away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brm::devicekeys {

// Owns its bytes, never copies them implicitly, and overwrites them with
// zeros (OPENSSL_cleanse, which the optimiser cannot drop) when destroyed,
// cleared or moved from. Growth wipes the old allocation, so no stray copy of
// a secret is left on the heap.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t size);
  explicit SecretBytes(std::string_view bytes);
  ~SecretBytes();

  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept;
  SecretBytes& operator=(SecretBytes&& o) noexcept;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

  // Shrinks the visible size (the cut-off bytes are wiped).
  void Truncate(size_t size);
  void Append(std::string_view bytes);
  // Wipes and releases the bytes.
  void Clear();

 private:
  void Reserve(size_t capacity);
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace brm::devicekeys
