/*
 * Turns text into a QR symbol with libqrencode and writes it with libpng as an image held in
 * memory. The symbol's module count fixes the image side; each pixel row is drawn into one reused
 * buffer and handed to libpng, whose output callback appends the bytes to the result string.
 */
#include "devstack/qr.h"

#include <png.h>
#include <qrencode.h>

#include <memory>
#include <vector>

namespace brm::devstack {

namespace {

constexpr int kScale = 4;
constexpr int kQuiet = 4;

void appendPNG(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

}  // namespace

Result<std::string> QRCodePNG(std::string_view text) {
  const std::string input(text);
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), QRcode_free);
  if (!code) return Error::New("qr: cannot encode the text");
  const int modules = code->width;
  // The quiet zone counts on both sides: 21 modules give (21 + 8) * 4 = 116 pixels.
  const int side = (modules + 2 * kQuiet) * kScale;

  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return Error::New("qr: png_create_write_struct failed");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return Error::New("qr: png_create_info_struct failed");
  }
  std::vector<png_byte> row(static_cast<size_t>(side));
  // libpng reports errors by jumping back here, so row and out are constructed before this point;
  // a jump past a live object would skip its destructor.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Error::New("qr: writing the PNG failed");
  }
  png_set_write_fn(png, &out, appendPNG, nullptr);
  png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < side; ++y) {
    // Pixels 0 to 15 map to -4 to -1, the quiet zone; pixel 16 starts module 0.
    const int my = y / kScale - kQuiet;
    for (int x = 0; x < side; ++x) {
      const int mx = x / kScale - kQuiet;
      bool dark =
          mx >= 0 && my >= 0 && mx < modules && my < modules && (code->data[my * modules + mx] & 1) != 0;
      row[static_cast<size_t>(x)] = dark ? 0 : 255;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace brm::devstack
