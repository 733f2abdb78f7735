// The drawing the pictures share (io/ only): a cairo surface written as PNG, SVG or PDF,
// its text, lines and ticks, every coordinate in pixels (points in SVG and PDF) from the
// top left.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/libraries.h"
#include "io/neurogram.h"

namespace corti::io::drawing {

// Writes an RGB24 image surface as a PNG of the same pixels (io/png.cpp); throws when it
// cannot be written.
void writePng(cairo_surface_t* surface, const std::string& file);

struct Rgb {
  std::uint8_t r, g, b;
};

inline constexpr Rgb kWhite{255, 255, 255};
inline constexpr Rgb kInk{30, 30, 30};
inline constexpr Rgb kNotFinite{150, 150, 150};

// Text: DejaVu Sans (fonts-dejavu-core) through fontconfig, or the nearest sans-serif face.
inline constexpr const char* kFontFamily = "DejaVu Sans";
inline constexpr double kTitleSize = 17, kLabelSize = 15, kTickSize = 13;

// The text as valid UTF-8, which is all cairo draws (a name from the file system need not
// be): each byte that does not belong to a well-formed sequence becomes U+FFFD.
inline std::string validUtf8(const std::string& text) {
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool ok = length > 0 && i + length <= n;
    for (std::size_t k = 1; ok && k < length; ++k) ok = (s[i + k] & 0xc0) == 0x80;
    if (ok && length > 1) {
      // No overlong forms, no surrogates, nothing above U+10FFFF.
      std::uint32_t cp = c & (0x7f >> length);
      for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (s[i + k] & 0x3f);
      static const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= least[length] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (ok) {
      out.append(text, i, length);
      i += length;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

// A drawing through cairo onto a surface of the picture's size, every coordinate in
// pixels from the top left.
class Canvas {
 public:
  Canvas(const std::string& file, PictureFormat format, int width, int height)
      : file_(file), format_(format) {
    switch (format) {
      case PictureFormat::png:
        surface_ = cairo().image_surface_create(CAIRO_FORMAT_RGB24, width, height);
        break;
      case PictureFormat::svg:
        surface_ = cairo().svg_surface_create(file.c_str(), width, height);
        break;
      case PictureFormat::pdf:
        surface_ = cairo().pdf_surface_create(file.c_str(), width, height);
        break;
    }
    check(cairo().surface_status(surface_));
    cr_ = cairo().create(surface_);
    check(cairo().status(cr_));
    fill(0, 0, width, height, kWhite);
  }
  ~Canvas() {
    cairo().destroy(cr_);
    cairo().surface_destroy(surface_);
  }
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  void fill(double x, double y, double w, double h, Rgb c) {
    source(c);
    cairo().rectangle(cr_, x, y, w, h);
    cairo().fill(cr_);
  }

  // An image of `columns` by `rows` pixels, row 0 at the top, stretched over the rectangle
  // with every pixel a sharp-edged block of its colour.
  void image(int x, int y, int w, int h, int columns, int rows, const std::vector<Rgb>& pixels) {
    cairo_surface_t* image = cairo().image_surface_create(CAIRO_FORMAT_RGB24, columns, rows);
    check(cairo().surface_status(image));
    cairo().surface_flush(image);
    unsigned char* data = cairo().image_surface_get_data(image);
    const int stride = cairo().image_surface_get_stride(image);
    for (int j = 0; j < rows; ++j) {
      auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(j) * stride);
      for (int i = 0; i < columns; ++i) {
        const Rgb c = pixels[static_cast<std::size_t>(j) * static_cast<std::size_t>(columns) +
                             static_cast<std::size_t>(i)];
        row[i] = (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b;
      }
    }
    cairo().surface_mark_dirty(image);
    cairo().save(cr_);
    cairo().rectangle(cr_, x, y, w, h);
    cairo().clip(cr_);
    cairo().translate(cr_, x, y);
    cairo().scale(cr_, static_cast<double>(w) / columns, static_cast<double>(h) / rows);
    cairo().set_source_surface(cr_, image, 0, 0);
    cairo().pattern_set_filter(cairo().get_source(cr_), CAIRO_FILTER_NEAREST);
    cairo().paint(cr_);
    cairo().restore(cr_);
    cairo().surface_destroy(image);
  }

  // A line through the points (x[k], y[k]) in colour c, `width` pixels wide; a NaN point
  // breaks it. `dashed`: in dashes of 6 pixels.
  void line(const std::vector<double>& x, const std::vector<double>& y, Rgb c, double width,
            bool dashed = false) {
    cairo().save(cr_);
    source(c);
    cairo().set_line_width(cr_, width);
    cairo().set_line_join(cr_, CAIRO_LINE_JOIN_ROUND);
    if (dashed) {
      const double dash = 6;
      cairo().set_dash(cr_, &dash, 1, 0);
    }
    bool open = false;
    for (std::size_t k = 0; k < x.size() && k < y.size(); ++k) {
      if (!std::isfinite(x[k]) || !std::isfinite(y[k])) {
        open = false;
        continue;
      }
      (open ? cairo().line_to : cairo().move_to)(cr_, x[k], y[k]);
      open = true;
    }
    cairo().stroke(cr_);
    cairo().restore(cr_);
  }

  // A filled disc of radius r at (x, y).
  void disc(double x, double y, double r, Rgb c) {
    source(c);
    cairo().new_path(cr_);
    cairo().arc(cr_, x, y, r, 0, 2 * M_PI);
    cairo().fill(cr_);
  }

  // The width of `text` at `size`, in bold or not.
  double textWidth(const std::string& text, double size, bool bold = false) {
    cairo().save(cr_);
    font(size, bold);
    cairo_text_extents_t e;
    cairo().text_extents(cr_, validUtf8(text).c_str(), &e);
    cairo().restore(cr_);
    return e.x_advance;
  }

  // Text centred on x (or starting at x, or ending there: `align` -1, 0, 1 for left,
  // centre, right) with its baseline at y; `upright` turns it a quarter turn
  // anticlockwise, reading upwards, centred on y with its baseline at x.
  void text(double x, double y, const std::string& s, double size, int align = 0, bool upright = false,
            bool bold = false) {
    const double w = textWidth(s, size, bold);
    cairo().save(cr_);
    font(size, bold);
    source(kInk);
    cairo().translate(cr_, x, y);
    if (upright) cairo().rotate(cr_, -M_PI / 2);
    cairo().move_to(cr_, align < 0 ? 0 : align > 0 ? -w : -w / 2, 0);
    cairo().show_text(cr_, validUtf8(s).c_str());
    cairo().restore(cr_);
  }

  // Writes the PNG, or ends the SVG or PDF file; throws when it cannot be written.
  void finish() {
    check(cairo().status(cr_));
    if (format_ == PictureFormat::png) {
      writePng(surface_, file_);
    } else {
      cairo().surface_finish(surface_);
      check(cairo().surface_status(surface_));
    }
  }

 private:
  void font(double size, bool bold) {
    cairo().select_font_face(cr_, kFontFamily, CAIRO_FONT_SLANT_NORMAL,
                             bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo().set_font_size(cr_, size);
  }
  void source(Rgb c) { cairo().set_source_rgb(cr_, c.r / 255.0, c.g / 255.0, c.b / 255.0); }
  void check(cairo_status_t status) const {
    if (status != CAIRO_STATUS_SUCCESS)
      throw std::runtime_error("cannot write " + file_ + ": " + cairo().status_to_string(status));
  }

  std::string file_;
  PictureFormat format_;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
};

inline std::string format(const char* fmt, double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, fmt, v);
  return buffer;
}

// Round values from lo to hi, about `count` steps apart, with the printf format that shows
// them to their step.
struct Ticks {
  std::vector<double> values;
  std::string format;
};
inline Ticks ticks(double lo, double hi, int count) {
  // A range wider than the largest double has its ends divided first.
  const double raw = std::isfinite(hi - lo) ? (hi - lo) / count : hi / count - lo / count;
  const double decade = std::pow(10.0, std::floor(std::log10(raw)));
  double step = 10 * decade;
  for (double m : {5.0, 2.0, 1.0})
    if (m * decade >= raw) step = m * decade;
  Ticks t;
  const double slack = 1e-9 * step;
  for (double k = std::ceil((lo - slack) / step); k * step <= hi + slack; ++k)
    t.values.push_back(k * step == 0 ? 0 : k * step);
  const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
  t.format = step >= 1e6 ? "%.4g" : "%." + std::to_string(decimals) + "f";
  return t;
}

// Where v lies from lo to hi, 0 to 1 within them. Halved first when hi - lo overflows,
// which halving (exact) cannot change otherwise.
inline double position(double v, double lo, double hi) {
  if (std::isfinite(hi - lo)) return (v - lo) / (hi - lo);
  return (v / 2 - lo / 2) / (hi / 2 - lo / 2);
}

}  // namespace corti::io::drawing
