// The 12-byte yamux frame header (version 0), big-endian fields.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace brm::mux {

inline constexpr uint8_t kProtoVersion = 0;

enum MsgType : uint8_t {
  kTypeData = 0,
  kTypeWindowUpdate = 1,
  kTypePing = 2,
  kTypeGoAway = 3,
};

enum Flag : uint16_t {
  kFlagSYN = 0x1,
  kFlagACK = 0x2,
  kFlagFIN = 0x4,
  kFlagRST = 0x8,
};

// Travels in the header's Length field, since a go-away frame carries no body.
enum GoAwayCode : uint32_t {
  kGoAwayNormal = 0,
  kGoAwayProtoErr = 1,
  kGoAwayInternalErr = 2,
};

// Version 1, type 1, flags 2, stream ID 4 and length 4 bytes add up to 12.
inline constexpr size_t kHeaderSize = 12;
// The window every stream starts with, before any window update.
inline constexpr uint32_t kInitialStreamWindow = 256 * 1024;

// Keeps the frame in wire form and decodes on access, so data() can be written to or filled from a
// connection directly.
class Header {
 public:
  Header() = default;
  static Header Make(uint8_t type, uint16_t flags, uint32_t streamID, uint32_t length) {
    Header h;
    h.Encode(type, flags, streamID, length);
    return h;
  }

  uint8_t Version() const { return b_[0]; }
  uint8_t MsgType() const { return b_[1]; }
  uint16_t Flags() const { return static_cast<uint16_t>(b_[2] << 8 | b_[3]); }
  uint32_t StreamID() const { return Get32(4); }
  // Meaning depends on the type: body bytes for data, the ping ID for pings, the reason code for
  // go-away.
  uint32_t Length() const { return Get32(8); }
  // "Vsn:%d Type:%d Flags:%d StreamID:%d Length:%d", as the log lines show it.
  std::string String() const;

  void Encode(uint8_t type, uint16_t flags, uint32_t streamID, uint32_t length) {
    b_[0] = kProtoVersion;
    b_[1] = type;
    b_[2] = static_cast<uint8_t>(flags >> 8);
    b_[3] = static_cast<uint8_t>(flags);
    Put32(4, streamID);
    Put32(8, length);
  }

  // Bytes read in here are not validated; the receive loop checks Version() and MsgType()
  // afterwards.
  uint8_t* data() { return b_.data(); }
  const uint8_t* data() const { return b_.data(); }
  static constexpr size_t size() { return kHeaderSize; }

 private:
  uint32_t Get32(size_t at) const {
    // The high byte is widened first: as a promoted int, 0x80 << 24 would reach the sign bit.
    return uint32_t{b_[at]} << 24 | uint32_t{b_[at + 1]} << 16 | uint32_t{b_[at + 2]} << 8 | b_[at + 3];
  }
  void Put32(size_t at, uint32_t v) {
    b_[at] = static_cast<uint8_t>(v >> 24);
    b_[at + 1] = static_cast<uint8_t>(v >> 16);
    b_[at + 2] = static_cast<uint8_t>(v >> 8);
    b_[at + 3] = static_cast<uint8_t>(v);
  }
  std::array<uint8_t, kHeaderSize> b_{};
};

}  // namespace brm::mux
