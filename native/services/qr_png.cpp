/*
 * Turns text into a QR symbol, paints it at one byte per pixel and compresses that into PNG bytes
 * in memory. The C entry point copies the result into malloc memory that then belongs to its
 * caller. It returns null on failure, and writes out_length only on success.
 */
#include "native/services/qr_png.hpp"

#include <png.h>
#include <qrencode.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "native/qv.h"

namespace quorvel::native {
namespace {

struct QrFreer {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

void append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void no_flush(png_structp) {}

// Kept apart from any C++ object with a destructor: libpng leaves through longjmp on an error.
bool encode_gray(const std::uint8_t* pixels, int side, std::vector<std::uint8_t>* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // Errors in the libpng calls below come back here with a non-zero value. png and info are set
  // before this point and not changed until they are destroyed, so their values still hold after
  // the jump; bytes already appended stay in out, and the caller drops them.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, append, no_flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(side), static_cast<png_uint_32>(side), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < side; ++y)
    png_write_row(png, const_cast<png_bytep>(pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(side)));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> qr_png(std::string_view text, int scale) {
  if (scale <= 0 || text.size() > 7089) return std::nullopt;
  std::unique_ptr<QRcode, QrFreer> code(QRcode_encodeData(
      static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
  if (!code) return std::nullopt;
  // The smallest symbol is 21 modules wide: 29 with the quiet zone, and at scale 8 an image of 232
  // by 232 pixels. Its top left module covers rows and columns 32 to 39.
  const int modules = code->width + 2 * kQrQuietZone;
  const int side = modules * scale;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side) * static_cast<std::size_t>(side), 0xFF);
  for (int my = 0; my < code->width; ++my)
    for (int mx = 0; mx < code->width; ++mx) {
      // The lowest bit of a module's byte says whether it is dark; the other bits are ignored.
      // Light modules need no drawing, as the buffer starts white.
      if ((code->data[my * code->width + mx] & 1) == 0) continue;
      for (int dy = 0; dy < scale; ++dy) {
        auto* row =
            pixels.data() + static_cast<std::size_t>((my + kQrQuietZone) * scale + dy) * static_cast<std::size_t>(side);
        std::memset(row + (mx + kQrQuietZone) * scale, 0, static_cast<std::size_t>(scale));
      }
    }
  std::vector<std::uint8_t> png;
  if (!encode_gray(pixels.data(), side, &png)) return std::nullopt;
  return png;
}

}  // namespace quorvel::native

extern "C" uint8_t* qv_payment_qr_png(const char* text, size_t* out_length) {
  if (text == nullptr || out_length == nullptr) return nullptr;
  const auto png = quorvel::native::qr_png(text);
  if (!png || png->empty()) return nullptr;
  auto* out = static_cast<uint8_t*>(std::malloc(png->size()));
  if (out == nullptr) return nullptr;
  std::memcpy(out, png->data(), png->size());
  *out_length = png->size();
  return out;
}
