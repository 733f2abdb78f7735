/*
 * Turns the sampled output of a bank of channels into a PNG picture, time running across and the
 * channels stacked upwards from the first. Samples pass through ColumnReducer::add() in order, cut
 * into blocks of any size, and values() then gives a weighted mean for each picture column and
 * channel. One writeNeurogram() does both steps for a whole matrix and hands the columns to the
 * other, which draws. Drawing settles the colour range first, since picture, colour scale and its
 * labels depend on it. It then paints on a Canvas in memory and writes the file last, so a
 * rejected input throws before the file is touched.
 */
#include "tools/corti/neurogram.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "tools/corti/font.h"

namespace corti::cli {
namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kInk{30, 30, 30};
constexpr Rgb kNotFinite{150, 150, 150};

// Layout, in pixels. Text is the 5-by-9 font drawn twice its size.
constexpr int kScale = 2;
constexpr int kCharWidth = font::kAdvance * kScale;
constexpr int kTextHeight = font::kHeight * kScale;
// The plot is one pixel wide for each reduced column, so kPlotWidth is also the stride of the
// values drawn.
constexpr int kPlotLeft = 120, kPlotTop = 56, kPlotWidth = kNeurogramColumns, kPlotHeight = 380;
constexpr int kPlotBottom = kPlotTop + kPlotHeight;
constexpr int kBarLeft = kPlotLeft + kPlotWidth / 4, kBarWidth = kPlotWidth / 2;
constexpr int kBarTop = kPlotBottom + 74, kBarHeight = 16;

class Canvas {
 public:
  Canvas() : pixels_(static_cast<std::size_t>(kNeurogramWidth) * kNeurogramHeight, kWhite) {}

  // Clips the rectangle to the canvas, so labels that run past an edge lose pixels instead of
  // writing outside pixels_.
  void fill(int x, int y, int w, int h, Rgb c) {
    for (int j = std::max(y, 0); j < std::min(y + h, kNeurogramHeight); ++j)
      for (int i = std::max(x, 0); i < std::min(x + w, kNeurogramWidth); ++i)
        pixels_[static_cast<std::size_t>(j) * kNeurogramWidth + i] = c;
  }

  static int textWidth(const std::string& text) {
    return static_cast<int>(text.size()) * kCharWidth;
  }

  // Text with its top left corner at (x, y); `upright` turns it a quarter turn
  // anticlockwise, reading upwards, with (x, y) its bottom left corner.
  void text(int x, int y, const std::string& s, Rgb c, bool upright = false) {
    for (std::size_t k = 0; k < s.size(); ++k) {
      const char* const* rows = font::glyph(s[k]);
      const int advance = static_cast<int>(k) * kCharWidth;
      for (int row = 0; row < font::kHeight; ++row)
        for (int col = 0; col < font::kWidth; ++col) {
          if (rows[row][col] != '#') continue;
          // Turned, a glyph's rows run rightwards and its columns upwards. A block is filled
          // downwards from its top, hence col + 1: column 0 of the first letter covers y - 2 and y
          // - 1, just above the given corner.
          if (upright)
            fill(x + row * kScale, y - advance - (col + 1) * kScale, kScale, kScale, c);
          else
            fill(x + advance + col * kScale, y + row * kScale, kScale, kScale, c);
        }
    }
  }

  void write(const std::string& file) const {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = kNeurogramWidth;
    image.height = kNeurogramHeight;
    image.format = PNG_FORMAT_RGB;
    // The row stride of 0 tells libpng that rows follow one another without gaps, so Rgb must stay
    // three plain bytes in the order r, g, b.
    if (!png_image_write_to_file(&image, file.c_str(), 0, pixels_.data(), 0, nullptr))
      throw std::runtime_error("cannot write " + file + ": " + image.message);
  }

 private:
  std::vector<Rgb> pixels_;
};

// Dark blue through purple, red and orange to pale yellow: brighter means more. A t that
// is NaN takes the lowest colour.
Rgb colour(double t) {
  static const Rgb stops[] = {{16, 14, 48}, {72, 30, 120}, {170, 46, 108}, {240, 120, 44},
                              {252, 240, 160}};
  constexpr int last = sizeof stops / sizeof stops[0] - 1;
  const double u = (std::isnan(t) ? 0.0 : std::clamp(t, 0.0, 1.0)) * last;
  // Held to the last pair of stops, so that t = 1 (u = 4) gives k = 3 and f = 1 rather than
  // reading past the table. For t = 0.3, u is 1.2, and red goes a fifth of the way from 72 to 170,
  // which is 92.
  const int k = std::min(static_cast<int>(u), last - 1);
  const double f = u - k;
  auto mix = [f](std::uint8_t a, std::uint8_t b) {
    return static_cast<std::uint8_t>(std::lround(a + (b - a) * f));
  };
  return {mix(stops[k].r, stops[k + 1].r), mix(stops[k].g, stops[k + 1].g),
          mix(stops[k].b, stops[k + 1].b)};
}

std::string format(const char* fmt, double v) {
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
// The step is the smallest of 1, 2, 5 or 10 times a power of ten that is not below the raw step.
// From 0 to 1 with count 8, raw is 0.125 and decade 0.1, so the step is 0.2, giving six values
// shown with "%.1f". Needs hi above lo, as raw goes through a logarithm.
Ticks ticks(double lo, double hi, int count) {
  // A range wider than the largest double has its ends divided first.
  const double raw = std::isfinite(hi - lo) ? (hi - lo) / count : hi / count - lo / count;
  const double decade = std::pow(10.0, std::floor(std::log10(raw)));
  double step = 10 * decade;
  for (double m : {5.0, 2.0, 1.0})
    if (m * decade >= raw) step = m * decade;
  Ticks t;
  // Keeps an end value that rounding puts just outside the range, as 3 * 0.1 comes out slightly
  // above 0.3.
  const double slack = 1e-9 * step;
  // Each value is k * step rather than a running sum, so errors do not build up. A zero is stored
  // afresh because ceil() can return negative zero, which would be printed with a minus sign.
  for (double k = std::ceil((lo - slack) / step); k * step <= hi + slack; ++k)
    t.values.push_back(k * step == 0 ? 0 : k * step);
  // The small addition keeps a step of 0.1 at one decimal even if its logarithm comes out just
  // below -1.
  const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
  t.format = step >= 1e6 ? "%.4g" : "%." + std::to_string(decimals) + "f";
  return t;
}

// Where v lies from lo to hi, 0 to 1 within them. Halved first when hi - lo overflows,
// which halving (exact) cannot change otherwise.
double position(double v, double lo, double hi) {
  if (std::isfinite(hi - lo)) return (v - lo) / (hi - lo);
  return (v / 2 - lo / 2) / (hi / 2 - lo / 2);
}

// A fractional channel index for frequency f, interpolated between centre frequencies on
// a log scale; NaN outside the bank.
double channelAt(const std::vector<double>& fc, double f) {
  // Expects fc positive and ascending. With 100 and 1000 Hz as neighbours at k = 0, 200 Hz gives
  // log 2 / log 10, about 0.3. A single channel has no interval to interpolate in, so only its own
  // frequency has a place.
  if (fc.size() == 1) return f == fc[0] ? 0 : std::nan("");
  for (std::size_t k = 0; k + 1 < fc.size(); ++k)
    if (f >= fc[k] && f <= fc[k + 1])
      return static_cast<double>(k) + std::log(f / fc[k]) / std::log(fc[k + 1] / fc[k]);
  return std::nan("");
}

}  // namespace

ColumnReducer::ColumnReducer(std::size_t nSamples, std::size_t nChannels, bool decibels,
                             double decibelsOfOne, int columns)
    : nSamples_(nSamples), nChannels_(nChannels), decibels_(decibels), decibelsOfOne_(decibelsOfOne),
      columns_(columns) {
  if (columns < 1) throw std::invalid_argument("a neurogram has at least one column");
  const std::size_t n = static_cast<std::size_t>(columns);
  const double perColumn = static_cast<double>(nSamples) / columns;
  // Windows reach two columns' worth of samples to each side, so neighbours overlap. With fewer
  // samples than half the columns, the floor of 1 still leaves a sample of positive weight in each
  // window and makes the mean a linear interpolation between samples.
  half_ = std::max(2 * perColumn, 1.0);
  centre_.resize(n);
  first_.resize(n);
  last_.resize(n);
  weights_.assign(n, 0.0);
  sums_.assign(n * nChannels, 0.0);
  if (nSamples == 0) {
    open_ = columns;  // nothing will arrive
    return;
  }
  // Reached only with samples, since nSamples - 1 would wrap round for 0.
  const double lastSample = static_cast<double>(nSamples - 1);
  for (int x = 0; x < columns; ++x) {
    // The middle of the column in sample numbers. For 1000 samples in 100 columns, column 10 has
    // its centre at 104.5 and, with half_ at 20, takes samples 85 to 124.
    const double centre = (x + 0.5) * perColumn - 0.5;
    centre_[x] = centre;
    first_[x] = static_cast<std::size_t>(std::max(0.0, std::ceil(centre - half_)));
    last_[x] = static_cast<std::size_t>(std::min(lastSample, std::floor(centre + half_)));
  }
}

void ColumnReducer::add(const double* block, std::size_t rows) {
  // next_ does not pass nSamples_, so the subtraction cannot wrap; adding rows to next_ instead
  // could overflow.
  if (rows > nSamples_ - next_)
    throw std::invalid_argument("neurogram: " + std::to_string(next_ + rows) + " samples, more than the " +
                                std::to_string(nSamples_) + " announced");
  for (std::size_t r = 0; r < rows; ++r) {
    // Windows are found by the sample's number in the whole signal, not in the block, so where the
    // blocks are cut does not change the sums.
    const std::size_t s = next_ + r;
    // Both ends of the columns' windows rise with the column, so the columns that take
    // sample s follow one another from the first whose window has not yet closed.
    while (open_ < columns_ && last_[open_] < s) ++open_;
    for (int x = open_; x < columns_ && first_[x] <= s; ++x) {
      // A triangle: 1 at the centre, falling to 0 at half_ away. The bounds of the window keep it
      // from going negative.
      const double w = 1 - std::fabs(static_cast<double>(s) - centre_[x]) / half_;
      weights_[x] += w;
      double* sum = &sums_[static_cast<std::size_t>(x) * nChannels_];
      // In decibels the squares are averaged, and the logarithm waits for values(): a mean of
      // levels would be dragged to minus infinity by one zero sample.
      if (decibels_) {
        for (std::size_t ch = 0; ch < nChannels_; ++ch) {
          const double e = block[r + rows * ch];
          sum[ch] += w * (e * e);
        }
      } else {
        for (std::size_t ch = 0; ch < nChannels_; ++ch) sum[ch] += w * block[r + rows * ch];
      }
    }
  }
  next_ += rows;
}

// Turns the layout round, from channels together within a column to columns together within a
// channel, as the drawing reads them. A column that no sample has reached has weight 0 and gives
// NaN.
std::vector<double> ColumnReducer::values() const {
  const std::size_t n = static_cast<std::size_t>(columns_);
  std::vector<double> out(n * nChannels_);
  for (std::size_t x = 0; x < n; ++x)
    for (std::size_t ch = 0; ch < nChannels_; ++ch) {
      const double mean = sums_[x * nChannels_ + ch] / weights_[x];
      // A steady 0.1 has a mean square of 0.01 and comes out 20 dB below decibelsOfOne_; all zeros
      // give minus infinity.
      out[ch * n + x] = decibels_ ? 10 * std::log10(mean) + decibelsOfOne_ : mean;
    }
  return out;
}

void writeNeurogram(const std::string& file, const Neurogram& p) {
  const std::size_t nSamples = mxGetM(p.values), nChannels = mxGetN(p.values);
  if (nSamples == 0 || nChannels == 0 || p.fc.size() != nChannels)
    throw std::runtime_error("no neurogram of an empty output");
  ColumnReducer reducer(nSamples, nChannels, p.decibels, p.decibelsOfOne);
  reducer.add(mxGetPr(p.values), nSamples);
  writeNeurogram(file, NeurogramColumns{reducer.values(), nSamples, p.fc, p.fs, p.title, p.scaleLabel, p.decibels});
}

void writeNeurogram(const std::string& file, const NeurogramColumns& p) {
  const std::size_t nSamples = p.nSamples, nChannels = p.fc.size();
  if (nSamples == 0 || nChannels == 0)
    throw std::runtime_error("no neurogram of an empty output");
  // The pixel loop indexes values by channel and column without further checks, so the size must
  // match exactly.
  if (p.values.size() != static_cast<std::size_t>(kPlotWidth) * nChannels)
    throw std::runtime_error("neurogram: " + std::to_string(p.values.size()) + " values for " +
                             std::to_string(nChannels) + " channels of " + std::to_string(kPlotWidth) +
                             " columns");
  Canvas canvas;

  // The picture itself, and its colour range.
  const std::vector<double>& values = p.values;
  double lo = INFINITY, hi = -INFINITY;
  for (double e : values)
    if (std::isfinite(e)) {
      lo = std::min(lo, e);
      hi = std::max(hi, e);
    }
  // Without a finite value lo and hi are still infinite and crossed; both become 0 before the
  // steps below calculate with them.
  if (!(lo <= hi)) lo = hi = 0;
  // Shows at most the top 60 dB: levels from -120 to -10 get a scale from -70, and what lies below
  // takes the lowest colour.
  if (p.decibels) lo = std::max(lo, hi - 60);
  // A flat picture has no range to divide by. If all values are 5, the scale runs from 5 to 6 and
  // the picture takes the lowest colour.
  if (hi - lo <= 1e-12 * std::max(1.0, std::fabs(hi))) hi = lo + 1;
  const double rowsPerChannel = static_cast<double>(kPlotHeight) / static_cast<double>(nChannels);
  for (int y = 0; y < kPlotHeight; ++y) {
    // Pixel rows count downwards, channels upwards. With 4 channels of 95 rows each, y = 0 to 94
    // is channel 3 and y = 95 starts channel 2.
    const std::size_t ch = nChannels - 1 - static_cast<std::size_t>(y / rowsPerChannel);
    for (int x = 0; x < kPlotWidth; ++x) {
      // Silence is below every level in decibels; NaN and infinities show as grey.
      const double e = values[ch * kPlotWidth + x];
      // position() leaves minus infinity as it is, and colour() clamps it to the lowest stop.
      const bool shown = std::isfinite(e) || (p.decibels && e == -INFINITY);
      canvas.fill(kPlotLeft + x, kPlotTop + y, 1, 1, shown ? colour(position(e, lo, hi)) : kNotFinite);
    }
  }
  // Frame.
  canvas.fill(kPlotLeft - 1, kPlotTop - 1, kPlotWidth + 2, 1, kInk);
  canvas.fill(kPlotLeft - 1, kPlotBottom, kPlotWidth + 2, 1, kInk);
  canvas.fill(kPlotLeft - 1, kPlotTop - 1, 1, kPlotHeight + 2, kInk);
  canvas.fill(kPlotLeft + kPlotWidth, kPlotTop - 1, 1, kPlotHeight + 2, kInk);

  // Title, cut in the middle when it is too long for the width.
  std::string title = p.title;
  // Two characters less than the width holds, as a margin. The pieces and the dots add up to fit
  // again: for 10 they are 4, 3 and 3.
  const std::size_t fit = kNeurogramWidth / kCharWidth - 2;
  if (title.size() > fit) title = title.substr(0, fit / 2 - 1) + "..." + title.substr(title.size() - (fit - fit / 2 - 2));
  canvas.text((kNeurogramWidth - Canvas::textWidth(title)) / 2, 16, title, kInk);

  // Time axis, in seconds.
  const double duration = static_cast<double>(nSamples) / p.fs;
  const Ticks times = ticks(0, duration, 8);
  for (double t : times.values) {
    const int x = kPlotLeft + static_cast<int>(std::lround(t / duration * kPlotWidth));
    canvas.fill(x, kPlotBottom, 1, 6, kInk);
    const std::string label = format(times.format.c_str(), t);
    canvas.text(x - Canvas::textWidth(label) / 2, kPlotBottom + 10, label, kInk);
  }
  const std::string timeLabel = "time (s)";
  canvas.text(kPlotLeft + (kPlotWidth - Canvas::textWidth(timeLabel)) / 2, kPlotBottom + 36,
              timeLabel, kInk);

  // Frequency axis: 1-2-5 frequencies at their place in the bank, or its two ends.
  std::vector<double> frequencies;
  for (double decade = 1; decade <= 1e6; decade *= 10)
    for (double m : {1.0, 2.0, 5.0})
      if (!std::isnan(channelAt(p.fc, m * decade))) frequencies.push_back(m * decade);
  // A narrow bank may hold fewer than two round frequencies: one from 2100 to 4900 Hz misses both
  // 2000 and 5000, so its ends are labelled.
  if (frequencies.size() < 2) frequencies = {p.fc.front(), p.fc.back()};
  for (double f : frequencies) {
    const double index = channelAt(p.fc, f);
    // The half puts the mark in the middle of the channel's band: with 4 channels, channel 0 is
    // marked 48 pixels above the bottom.
    const int y = kPlotBottom - static_cast<int>(std::lround((index + 0.5) * rowsPerChannel));
    canvas.fill(kPlotLeft - 7, y, 6, 1, kInk);
    const std::string label = format("%.5g", f);
    canvas.text(kPlotLeft - 12 - Canvas::textWidth(label), y - 7, label, kInk);
  }
  const std::string frequencyLabel = "centre frequency (Hz)";
  // Upright text starts at its bottom end, so half its length is added to the middle of the plot.
  canvas.text(14, kPlotTop + (kPlotHeight + Canvas::textWidth(frequencyLabel)) / 2,
              frequencyLabel, kInk, true);

  // Colour scale, its values, then what they mean.
  for (int x = 0; x < kBarWidth; ++x)
    canvas.fill(kBarLeft + x, kBarTop, 1, kBarHeight, colour(x / (kBarWidth - 1.0)));
  const Ticks levels = ticks(lo, hi, 6);
  for (double v : levels.values) {
    // Uses the same kBarWidth - 1 as the bar's colours, so a mark stands under the colour of its
    // value.
    const int x = kBarLeft + static_cast<int>(std::lround(position(v, lo, hi) * (kBarWidth - 1)));
    canvas.fill(x, kBarTop + kBarHeight, 1, 5, kInk);
    const std::string label = format(levels.format.c_str(), v);
    canvas.text(x - Canvas::textWidth(label) / 2, kBarTop + kBarHeight + 8, label, kInk);
  }
  canvas.text(kPlotLeft + (kPlotWidth - Canvas::textWidth(p.scaleLabel)) / 2,
              kBarTop + kBarHeight + 8 + kTextHeight + 8, p.scaleLabel, kInk);
  canvas.write(file);
}

}  // namespace corti::cli
