/*
 * Manages one heap allocation, of which the first size_ bytes are visible and capacity_ bytes are
 * owned. Append grows it through Reserve, while the destructor and move assignment release it
 * through Clear.
 */
#include "devicekeys/secret_bytes.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace brm::devicekeys {

SecretBytes::SecretBytes(size_t size) {
  Reserve(size);
  std::memset(data_, 0, size);
  size_ = size;
}

SecretBytes::SecretBytes(std::string_view bytes) { Append(bytes); }

SecretBytes::~SecretBytes() { Clear(); }

SecretBytes::SecretBytes(SecretBytes&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  // Without this check a self-move would wipe the very bytes it is meant to keep.
  if (this != &o) {
    Clear();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
  }
  return *this;
}

void SecretBytes::Truncate(size_t size) {
  if (size >= size_) return;
  OPENSSL_cleanse(data_ + size, size_ - size);
  size_ = size;
}

void SecretBytes::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  // Doubling keeps repeated appends cheap: one byte added to a full 4096-byte buffer reserves
  // 8192. The argument must not view this buffer, since Reserve frees the old memory before the
  // copy.
  if (size_ + bytes.size() > capacity_) Reserve(std::max(size_ + bytes.size(), capacity_ * 2));
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void SecretBytes::Clear() {
  if (data_ != nullptr) {
    OPENSSL_cleanse(data_, capacity_);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void SecretBytes::Reserve(size_t capacity) {
  if (capacity <= capacity_) return;
  // Allocated before the old block is touched, so a throwing new leaves the contents intact.
  auto* fresh = new uint8_t[capacity];
  if (data_ != nullptr) {
    std::memcpy(fresh, data_, size_);
    OPENSSL_cleanse(data_, capacity_);
    delete[] data_;
  }
  data_ = fresh;
  capacity_ = capacity;
}

}  // namespace brm::devicekeys
