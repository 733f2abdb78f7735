// A 5-by-9 bitmap font for the text of the pictures: printable ASCII.
#pragma once

namespace corti::cli::font {

inline constexpr int kWidth = 5;   // columns of a glyph
inline constexpr int kHeight = 9;  // rows: 7 above the baseline, 2 below
inline constexpr int kAdvance = 6; // columns from one glyph to the next

// The rows of c's glyph, top first, '#' for ink and '.' for none; a character outside
// printable ASCII draws as '?'.
const char* const* glyph(char c);

}  // namespace corti::cli::font
