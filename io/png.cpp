// The PNG the pictures are written as: the cairo image surface's pixels through libpng, a
// fast zlib level and one fixed filter, which write the same pixels as cairo's own encoder
// in a fraction of its time (its adaptive filters and default level dominate a picture's cost).
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/canvas.h"

namespace corti::io::drawing {
namespace {

struct Failure {
  char message[256] = "";
};

void onError(png_structp png, png_const_charp message) {
  auto* failure = static_cast<Failure*>(png_get_error_ptr(png));
  std::snprintf(failure->message, sizeof failure->message, "%s", message);
  png_longjmp(png, 1);
}
void onWarning(png_structp, png_const_charp) {}

// libpng leaves this frame by longjmp when it fails, so nothing here owns anything: the row
// buffer and the file belong to the caller.
bool encode(png_structp png, png_infop info, std::FILE* out, const unsigned char* data, int stride, int width,
            int height, unsigned char* row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, out);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  for (int j = 0; j < height; ++j) {
    // A pixel of an RGB24 surface is a native 32-bit word 0x00RRGGBB.
    const auto* pixels =
        reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(j) * stride);
    for (int i = 0; i < width; ++i) {
      const std::uint32_t p = pixels[i];
      row[3 * i] = static_cast<unsigned char>(p >> 16);
      row[3 * i + 1] = static_cast<unsigned char>(p >> 8);
      row[3 * i + 2] = static_cast<unsigned char>(p);
    }
    png_write_row(png, row);
  }
  png_write_end(png, info);
  return true;
}

}  // namespace

void writePng(cairo_surface_t* surface, const std::string& file) {
  cairo().surface_flush(surface);
  const int width = cairo().image_surface_get_width(surface);
  const int height = cairo().image_surface_get_height(surface);
  const int stride = cairo().image_surface_get_stride(surface);
  const unsigned char* data = cairo().image_surface_get_data(surface);
  if (cairo().image_surface_get_format(surface) != CAIRO_FORMAT_RGB24 || data == nullptr)
    throw std::logic_error("a PNG is written from an RGB24 image surface");
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3);
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr)
    throw std::runtime_error("cannot write " + file + ": " +
                             cairo().status_to_string(CAIRO_STATUS_WRITE_ERROR));
  Failure failure;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, onError, onWarning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  bool ok = info != nullptr && encode(png, info, out, data, stride, width, height, row.data());
  png_destroy_write_struct(&png, &info);
  ok = std::fclose(out) == 0 && ok;
  if (!ok)
    throw std::runtime_error(
        "cannot write " + file + ": " +
        (failure.message[0] != '\0' ? failure.message : cairo().status_to_string(CAIRO_STATUS_WRITE_ERROR)));
}

}  // namespace corti::io::drawing
