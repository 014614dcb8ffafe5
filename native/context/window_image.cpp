/*
 * Scales RGB window images, encodes and decodes them as JPEG, and writes them as grey PGM data,
 * with pixels packed as three bytes and no padding between rows. encode_jpeg and decode_jpeg check
 * their input and own the buffers, while compress and decompress talk to libjpeg. A fatal libjpeg
 * error jumps back into whichever of those two is running, which cleans up and answers false.
 */
#include "native/context/window_image.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace quorvel::native {
namespace {

// libjpeg reports fatal errors through error_exit, which must not return: it jumps back here.
struct JpegError {
  // Must stay the first member: libjpeg hands back a pointer to the manager, and jpeg_fail casts
  // it to the whole JpegError.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
// The library's own handlers would write warnings and messages to standard error.
void jpeg_quiet(j_common_ptr, int) {}
void jpeg_no_message(j_common_ptr) {}

void init_errors(JpegError& error) {
  jpeg_std_error(&error.manager);
  // The handlers are replaced after jpeg_std_error, which fills in the whole table and would
  // overwrite them.
  error.manager.error_exit = jpeg_fail;
  error.manager.emit_message = jpeg_quiet;
  error.manager.output_message = jpeg_no_message;
}

// Only plain data lives between setjmp and a jump back.
bool compress(const unsigned char* rgb, int width, int height, int quality, unsigned char** out, unsigned long* size) {
  jpeg_compress_struct info{};
  JpegError error{};
  init_errors(error);
  info.err = &error.manager;
  // setjmp answers 0 on the first pass and 1 when jpeg_fail jumps here. It is set before
  // jpeg_create_compress because that call can fail too.
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  // With *out null, libjpeg allocates the output with malloc, and the caller has to free it.
  jpeg_mem_dest(&info, out, size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  const auto stride = static_cast<std::size_t>(width) * 3;
  while (info.next_scanline < info.image_height) {
    // JSAMPROW is not const, but the compressor just reads the row.
    JSAMPROW row = const_cast<unsigned char*>(rgb + info.next_scanline * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

// `grow` is called once the size is known and must answer room for that many bytes. The string
// behind it belongs to the caller, so a jump back skips no destructor here.
bool decompress(const unsigned char* data, unsigned long length, unsigned char* (*grow)(void*, std::size_t),
                void* target, int* width, int* height) {
  jpeg_decompress_struct info{};
  JpegError error{};
  init_errors(error);
  info.err = &error.manager;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, length);
  jpeg_read_header(&info, TRUE);
  // Has to come after the header, which sets a default, and before the start. It gives three bytes
  // a pixel for grey images too, as `stride` assumes.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  *width = static_cast<int>(info.output_width);
  *height = static_cast<int>(info.output_height);
  const std::size_t stride = static_cast<std::size_t>(info.output_width) * 3;
  unsigned char* pixels = grow(target, stride * info.output_height);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels + info.output_scanline * stride;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

unsigned char* grow_string(void* target, std::size_t size) {
  auto* s = static_cast<std::string*>(target);
  s->resize(size);
  return reinterpret_cast<unsigned char*>(s->data());
}

}  // namespace

WindowImage scale_image(const WindowImage& image, int width, int height) {
  // Keeps the divisions by width and height below from dividing by zero.
  width = std::max(1, width);
  height = std::max(1, height);
  if (image.width == width && image.height == height) return image;
  WindowImage out{width, height, std::string(static_cast<std::size_t>(width) * height * 3, '\0')};
  // An image with no area or too few bytes gives a black image of the size asked for.
  if (image.width < 1 || image.height < 1 ||
      image.rgb.size() < static_cast<std::size_t>(image.width) * image.height * 3)
    return out;
  const auto* src = reinterpret_cast<const unsigned char*>(image.rgb.data());
  auto* dst = reinterpret_cast<unsigned char*>(out.rgb.data());
  const double sx = static_cast<double>(image.width) / width;
  const double sy = static_cast<double>(image.height) / height;
  // Each output pixel averages the block of source pixels under it (at least one).
  std::vector<int> x0(static_cast<std::size_t>(width)), x1(static_cast<std::size_t>(width));
  // From 5 columns to 2, sx is 2.5: output 0 averages columns 0 to 2 and output 1 columns 2 to 4,
  // so column 2 counts in both. From 2 to 4, sx is 0.5 and the source columns used are 0, 0, 1, 1.
  for (int x = 0; x < width; ++x) {
    x0[x] = std::min(image.width - 1, static_cast<int>(x * sx));
    x1[x] = std::max(x0[x] + 1, std::min(image.width, static_cast<int>(std::ceil((x + 1) * sx))));
  }
  for (int y = 0; y < height; ++y) {
    const int y0 = std::min(image.height - 1, static_cast<int>(y * sy));
    const int y1 = std::max(y0 + 1, std::min(image.height, static_cast<int>(std::ceil((y + 1) * sy))));
    for (int x = 0; x < width; ++x) {
      unsigned long sum[3] = {0, 0, 0};
      for (int yy = y0; yy < y1; ++yy) {
        const unsigned char* p = src + (static_cast<std::size_t>(yy) * image.width + x0[x]) * 3;
        for (int xx = x0[x]; xx < x1[x]; ++xx, p += 3) {
          sum[0] += p[0];
          sum[1] += p[1];
          sum[2] += p[2];
        }
      }
      // At least 1, because x1 and y1 are kept above x0 and y0.
      const unsigned long count = static_cast<unsigned long>(y1 - y0) * (x1[x] - x0[x]);
      unsigned char* q = dst + (static_cast<std::size_t>(y) * width + x) * 3;
      // Adding half the count rounds to nearest: a sum of 7 over 2 pixels gives (7 + 1) / 2 = 4.
      for (int c = 0; c < 3; ++c) q[c] = static_cast<unsigned char>((sum[c] + count / 2) / count);
    }
  }
  return out;
}

std::string encode_jpeg(const WindowImage& image, double quality) {
  if (image.width < 1 || image.height < 1 ||
      image.rgb.size() != static_cast<std::size_t>(image.width) * image.height * 3)
    return {};
  // 0.7 becomes 70; 0 is raised to 1 and anything above 1.0 is lowered to 100.
  const int q = std::clamp(static_cast<int>(std::lround(quality * 100)), 1, 100);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const bool done =
      compress(reinterpret_cast<const unsigned char*>(image.rgb.data()), image.width, image.height, q, &buffer, &size);
  std::string out;
  if (done && buffer) out.assign(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

// On failure the partly filled image is discarded.
std::optional<WindowImage> decode_jpeg(std::string_view jpeg) {
  WindowImage image;
  if (jpeg.empty() ||
      !decompress(reinterpret_cast<const unsigned char*>(jpeg.data()), static_cast<unsigned long>(jpeg.size()),
                  grow_string, &image.rgb, &image.width, &image.height))
    return std::nullopt;
  return image;
}

std::string graymap(const WindowImage& image) {
  std::string out = "P5\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n255\n";
  const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
  const std::size_t header = out.size();
  out.resize(header + pixels);
  const auto* p = reinterpret_cast<const unsigned char*>(image.rgb.data());
  // The weights add up to 1000 and the 500 rounds: white gives 255500 / 1000 = 255, pure red 76745
  // / 1000 = 76. If rgb is too short, the loop stops early and the remaining pixels stay 0, black.
  for (std::size_t i = 0; i < pixels && (i + 1) * 3 <= image.rgb.size(); ++i, p += 3)
    out[header + i] = static_cast<char>((p[0] * 299 + p[1] * 587 + p[2] * 114 + 500) / 1000);
  return out;
}

}  // namespace quorvel::native
