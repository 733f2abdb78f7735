// The shared libraries behind the pictures (cairo, and through it fontconfig and FreeType)
// and behind MAT-files (matio, and through it HDF5; io/matfile.cpp), opened when first used
// (simd/library.h) rather than when the program starts: together they bring in some fifty
// libraries, whose loading and binding cost every run, even one that writes no MAT-file,
// tens of milliseconds. Each is opened once, by the soname it was built against, and its
// functions looked up then; any thread may ask, and one that asks while another opens it
// waits.
#pragma once

#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>

#include "simd/library.h"

namespace corti::io {

// io/'s name for the opener of simd/library.h.
namespace library = corti::library;

// cairo's functions that io/ calls, by their names after "cairo_".
// clang-format off
#define CORTI_CAIRO_FUNCTIONS(X)                                                                        \
  X(arc) X(clip) X(create) X(destroy) X(fill) X(get_source) X(line_to) X(move_to) X(new_path) X(paint)  \
  X(rectangle) X(restore) X(rotate) X(save) X(scale) X(stroke) X(translate) X(status)                   \
  X(status_to_string) X(set_dash) X(set_line_join) X(set_line_width) X(set_source_rgb)                  \
  X(set_source_surface) X(pattern_set_filter)                                                           \
  X(image_surface_create) X(image_surface_get_data) X(image_surface_get_format)                         \
  X(image_surface_get_height) X(image_surface_get_stride) X(image_surface_get_width)                    \
  X(pdf_surface_create) X(svg_surface_create) X(surface_destroy) X(surface_finish) X(surface_flush)     \
  X(surface_mark_dirty) X(surface_status)                                                               \
  X(select_font_face) X(set_font_size) X(show_text) X(text_extents)                                     \
  X(toy_font_face_create) X(font_face_destroy) X(font_options_create) X(font_options_destroy)           \
  X(matrix_init_identity) X(matrix_init_scale) X(scaled_font_create) X(scaled_font_destroy)             \
  X(scaled_font_text_extents)
// clang-format on

struct Cairo {
#define CORTI_FUNCTION(name) decltype(&::cairo_##name) name;
  CORTI_CAIRO_FUNCTIONS(CORTI_FUNCTION)
#undef CORTI_FUNCTION
};

// cairo's functions, cairo opened on the first call; throws std::runtime_error when it
// cannot be (a later call tries again).
const Cairo& cairo();

}  // namespace corti::io
