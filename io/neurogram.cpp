#include "io/neurogram.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "io/canvas.h"
#include "io/columns.h"

namespace corti::io {
namespace {

using namespace drawing;

// The channels reduced side by side.
using columns::kSide;

// Layout, in pixels (points in SVG and PDF).
constexpr int kPlotLeft = 120, kPlotTop = 56, kPlotWidth = kNeurogramColumns, kPlotHeight = 380;
constexpr int kPlotBottom = kPlotTop + kPlotHeight;
constexpr int kBarLeft = kPlotLeft + kPlotWidth / 4, kBarWidth = kPlotWidth / 2;
constexpr int kBarTop = kPlotBottom + 74, kBarHeight = 16;

// Dark blue through purple, red and orange to pale yellow: brighter means more. A t that
// is NaN takes the lowest colour.
Rgb colour(double t) {
  static const Rgb stops[] = {{16, 14, 48}, {72, 30, 120}, {170, 46, 108}, {240, 120, 44}, {252, 240, 160}};
  constexpr int last = sizeof stops / sizeof stops[0] - 1;
  const double u = (std::isnan(t) ? 0.0 : std::clamp(t, 0.0, 1.0)) * last;
  const int k = std::min(static_cast<int>(u), last - 1);
  const double f = u - k;
  auto mix = [f](std::uint8_t a, std::uint8_t b) {
    return static_cast<std::uint8_t>(std::lround(a + (b - a) * f));
  };
  return {mix(stops[k].r, stops[k + 1].r), mix(stops[k].g, stops[k + 1].g), mix(stops[k].b, stops[k + 1].b)};
}

// A fractional channel index for frequency f, interpolated between centre frequencies on
// a log scale; NaN outside the bank.
double channelAt(const std::vector<double>& fc, double f) {
  if (fc.size() == 1) return f == fc[0] ? 0 : std::nan("");
  for (std::size_t k = 0; k + 1 < fc.size(); ++k)
    if (f >= fc[k] && f <= fc[k + 1])
      return static_cast<double>(k) + std::log(f / fc[k]) / std::log(fc[k + 1] / fc[k]);
  return std::nan("");
}

}  // namespace

ColumnReducer::ColumnReducer(std::size_t nSamples, std::size_t nChannels, bool decibels, double decibelsOfOne,
                             int columns)
    : nSamples_(nSamples),
      nChannels_(nChannels),
      decibels_(decibels),
      decibelsOfOne_(decibelsOfOne),
      columns_(columns) {
  if (columns < 1) throw std::invalid_argument("a neurogram has at least one column");
  const std::size_t n = static_cast<std::size_t>(columns);
  const double perColumn = static_cast<double>(nSamples) / columns;
  half_ = std::max(2 * perColumn, 1.0);
  centre_.resize(n);
  first_.resize(n);
  last_.resize(n);
  weights_.assign(n, 0.0);
  if (nSamples == 0) return;  // nothing will arrive
  const double lastSample = static_cast<double>(nSamples - 1);
  for (int x = 0; x < columns; ++x) {
    const double centre = (x + 0.5) * perColumn - 0.5;
    centre_[x] = centre;
    first_[x] = static_cast<std::size_t>(std::max(0.0, std::ceil(centre - half_)));
    last_[x] = static_cast<std::size_t>(std::min(lastSample, std::floor(centre + half_)));
  }
}

int ColumnReducer::openAt(std::size_t s) const {
  return static_cast<int>(
      std::partition_point(last_.begin(), last_.end(), [s](std::size_t l) { return l < s; }) - last_.begin());
}

void ColumnReducer::add(const double* block, std::size_t rows) {
  addChannels(block, next_, rows, 0, nChannels_);
  advance(rows);
}

void ColumnReducer::addChannels(const double* block, std::size_t first, std::size_t rows, std::size_t channel,
                                std::size_t count) {
  if (first > nSamples_ || rows > nSamples_ - first)
    throw std::invalid_argument("neurogram: " + std::to_string(first + rows) + " samples, more than the " +
                                std::to_string(nSamples_) + " announced");
  if (channel > nChannels_ || count > nChannels_ - channel)
    throw std::invalid_argument("neurogram: channel " + std::to_string(channel + count) + " of " +
                                std::to_string(nChannels_));
  if (rows == 0 || count == 0) return;
  const std::shared_ptr<const Block> b = blockOf(first, rows);
  // Each column's sums of the channels, eight side by side, in a chain of additions each,
  // their samples in order, as they would be sample by sample.
  const std::size_t n = static_cast<std::size_t>(columns_);
  double* sums = sumsOf(channel, count).sums.data();
  columns::add(block, rows, count, decibels_, sums + kSide + static_cast<std::size_t>(b->open) * kSide,
               n * kSide, b->spans.data(), b->spans.size());
}

std::shared_ptr<const ColumnReducer::Block> ColumnReducer::blockOf(std::size_t first, std::size_t rows) {
  std::shared_ptr<Block> b;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const std::shared_ptr<Block>& made : blocks_)
      if (made && made->first == first && made->rows == rows) b = made;
    if (!b) {
      b = std::make_shared<Block>();
      b->first = first;
      b->rows = rows;
      blocks_[nextBlock_++ % blocks_.size()] = b;
    }
  }
  std::call_once(b->made, [&] {
    // Both ends of the columns' windows rise with the column, so the columns a block
    // falls into follow one another from the first whose window has not yet closed.
    const std::size_t end = first + rows;
    b->open = openAt(first);
    int close = b->open;
    while (close < columns_ && first_[close] < end) ++close;
    std::size_t total = 0;
    for (int x = b->open; x < close; ++x) {
      const std::size_t from = std::max(first_[x], first), to = std::min(last_[x] + 1, end);
      b->spans.push_back({from - first, to - first, nullptr});
      total += to - from;
    }
    b->w.resize(total);
    double* w = b->w.data();
    for (std::size_t j = 0; j < b->spans.size(); ++j) {
      columns::Span& s = b->spans[j];
      s.w = w;
      columns::weights(first + s.from, s.to - s.from, centre_[static_cast<std::size_t>(b->open) + j], half_,
                       w);
      w += s.to - s.from;
    }
  });
  return b;
}

ColumnReducer::Sums& ColumnReducer::sumsOf(std::size_t channel, std::size_t count) {
  std::lock_guard<std::mutex> hold(mutex_);
  const auto at = std::partition_point(sums_.begin(), sums_.end(), [&](const std::unique_ptr<Sums>& s) {
    return s->channel + s->count <= channel;
  });
  if (at != sums_.end() && (*at)->channel == channel && (*at)->count == count) return **at;
  if (at != sums_.end() && (*at)->channel < channel + count)
    throw std::invalid_argument("neurogram: channels " + std::to_string(channel) + " to " +
                                std::to_string(channel + count - 1) +
                                " given with other channels than before");
  // A cache line's worth either side: no other thread's memory shares one with them.
  const std::size_t groups = (count + kSide - 1) / kSide;
  auto made = std::make_unique<Sums>(
      Sums{channel, count, std::vector<double>(groups * columns_ * kSide + 2 * kSide)});
  return **sums_.insert(at, std::move(made));
}

void ColumnReducer::advance(std::size_t rows) {
  if (rows > nSamples_ - next_)
    throw std::invalid_argument("neurogram: " + std::to_string(next_ + rows) + " samples, more than the " +
                                std::to_string(nSamples_) + " announced");
  // Each column's weights of the samples in order, as addChannels takes them; the block is
  // then done with.
  if (rows > 0) {
    const std::shared_ptr<const Block> b = blockOf(next_, rows);
    columns::weigh(b->spans.data(), b->spans.size(), rows, weights_.data() + b->open);
    std::lock_guard<std::mutex> hold(mutex_);
    for (std::shared_ptr<Block>& made : blocks_)
      if (made == b) made.reset();
  }
  next_ += rows;
}

std::vector<double> ColumnReducer::values() const {
  const std::size_t n = static_cast<std::size_t>(columns_);
  std::vector<double> out(n * nChannels_, 0.0);
  for (const std::unique_ptr<Sums>& s : sums_)
    for (std::size_t c = 0; c < s->count; ++c)
      for (std::size_t x = 0; x < n; ++x)
        out[(s->channel + c) * n + x] = s->sums[kSide + ((c / kSide) * n + x) * kSide + c % kSide];
  for (std::size_t x = 0; x < n; ++x)
    for (std::size_t ch = 0; ch < nChannels_; ++ch) {
      const double mean = out[ch * n + x] / weights_[x];
      out[ch * n + x] = decibels_ ? 10 * std::log10(mean) + decibelsOfOne_ : mean;
    }
  return out;
}

void loadText() {
  // Both weights of the text's face measured, on no surface: cairo numbers its surfaces as
  // they are made, and an SVG names its images by those numbers.
  const Cairo& c = cairo();
  cairo_matrix_t size, identity;
  c.matrix_init_scale(&size, kTickSize, kTickSize);
  c.matrix_init_identity(&identity);
  cairo_font_options_t* options = c.font_options_create();
  for (const cairo_font_weight_t weight : {CAIRO_FONT_WEIGHT_NORMAL, CAIRO_FONT_WEIGHT_BOLD}) {
    cairo_font_face_t* face = c.toy_font_face_create(kFontFamily, CAIRO_FONT_SLANT_NORMAL, weight);
    cairo_scaled_font_t* font = c.scaled_font_create(face, &size, &identity, options);
    cairo_text_extents_t extents;
    c.scaled_font_text_extents(font, "0", &extents);
    c.scaled_font_destroy(font);
    c.font_face_destroy(face);
  }
  c.font_options_destroy(options);
}

void writeNeurogram(const std::string& file, const Neurogram& p) {
  const std::size_t nSamples = p.values.rows, nChannels = p.values.cols;
  if (nSamples == 0 || nChannels == 0 || p.fc.size() != nChannels)
    throw std::runtime_error("no neurogram of an empty output");
  ColumnReducer reducer(nSamples, nChannels, p.decibels, p.decibelsOfOne);
  reducer.add(p.values.re, nSamples);
  writeNeurogram(file,
                 NeurogramColumns{reducer.values(), nSamples, p.fc, p.fs, p.title, p.scaleLabel, p.decibels});
}

void writeNeurogram(const std::string& file, const NeurogramColumns& p) {
  const std::optional<PictureFormat> kind = pictureFormat(file);
  if (!kind) throw std::runtime_error("cannot write " + file + ": " + kPictureFormats);
  writeNeurogram(file, *kind, p);
}

void writeNeurogram(const std::string& file, PictureFormat kind, const NeurogramColumns& p) {
  const std::size_t nSamples = p.nSamples, nChannels = p.fc.size();
  if (nSamples == 0 || nChannels == 0) throw std::runtime_error("no neurogram of an empty output");
  if (p.values.size() != static_cast<std::size_t>(kPlotWidth) * nChannels)
    throw std::runtime_error("neurogram: " + std::to_string(p.values.size()) + " values for " +
                             std::to_string(nChannels) + " channels of " + std::to_string(kPlotWidth) +
                             " columns");
  Canvas canvas(file, kind, kNeurogramWidth, kNeurogramHeight);

  // The picture itself, and its colour range.
  const std::vector<double>& values = p.values;
  double lo = INFINITY, hi = -INFINITY;
  for (double e : values)
    if (std::isfinite(e)) {
      lo = std::min(lo, e);
      hi = std::max(hi, e);
    }
  if (!(lo <= hi)) lo = hi = 0;
  if (p.decibels) lo = std::max(lo, hi - 60);
  if (hi - lo <= 1e-12 * std::max(1.0, std::fabs(hi))) hi = lo + 1;
  // A range given holds for every picture, so that pictures compare; values beyond it take
  // its end colours.
  if (p.range) {
    lo = p.range->first;
    hi = p.range->second;
  }
  // One pixel per column and channel, the highest channel at the top, stretched over the
  // plot; with more channels than the plot's rows, each row shows the channel at its top.
  const double rowsPerChannel = static_cast<double>(kPlotHeight) / static_cast<double>(nChannels);
  const bool perChannel = nChannels <= static_cast<std::size_t>(kPlotHeight);
  const int rows = perChannel ? static_cast<int>(nChannels) : kPlotHeight;
  std::vector<Rgb> pixels(static_cast<std::size_t>(rows) * kPlotWidth);
  for (int y = 0; y < rows; ++y) {
    const std::size_t ch =
        nChannels - 1 -
        (perChannel ? static_cast<std::size_t>(y) : static_cast<std::size_t>(y / rowsPerChannel));
    for (int x = 0; x < kPlotWidth; ++x) {
      // Silence is below every level in decibels; NaN and infinities show as grey.
      const double e = values[ch * kPlotWidth + x];
      const bool shown = std::isfinite(e) || (p.decibels && e == -INFINITY);
      pixels[static_cast<std::size_t>(y) * kPlotWidth + static_cast<std::size_t>(x)] =
          shown ? colour(position(e, lo, hi)) : kNotFinite;
    }
  }
  canvas.image(kPlotLeft, kPlotTop, kPlotWidth, kPlotHeight, kPlotWidth, rows, pixels);
  // Frame.
  canvas.fill(kPlotLeft - 1, kPlotTop - 1, kPlotWidth + 2, 1, kInk);
  canvas.fill(kPlotLeft - 1, kPlotBottom, kPlotWidth + 2, 1, kInk);
  canvas.fill(kPlotLeft - 1, kPlotTop - 1, 1, kPlotHeight + 2, kInk);
  canvas.fill(kPlotLeft + kPlotWidth, kPlotTop - 1, 1, kPlotHeight + 2, kInk);

  // Title, cut in the middle when it is too long for the width: the most characters kept
  // that fit, found by halving.
  std::string title = p.title;
  const double room = kNeurogramWidth - 40;
  auto cut = [&](std::size_t keep) {
    return title.substr(0, keep / 2) + "..." + title.substr(title.size() - (keep - keep / 2));
  };
  if (canvas.textWidth(title, kTitleSize, true) > room) {
    std::size_t fits = 0, fitsNot = title.size();
    while (fitsNot - fits > 1) {
      const std::size_t keep = fits + (fitsNot - fits) / 2;
      (canvas.textWidth(cut(keep), kTitleSize, true) > room ? fitsNot : fits) = keep;
    }
    title = cut(fits);
  }
  canvas.text(kNeurogramWidth / 2.0, 32, title, kTitleSize, 0, false, true);

  // Time axis, in seconds.
  const double duration = static_cast<double>(nSamples) / p.fs;
  const Ticks times = ticks(0, duration, 8);
  for (double t : times.values) {
    const int x = kPlotLeft + static_cast<int>(std::lround(t / duration * kPlotWidth));
    canvas.fill(x, kPlotBottom, 1, 6, kInk);
    canvas.text(x + 0.5, kPlotBottom + 22, format(times.format.c_str(), t), kTickSize);
  }
  canvas.text(kPlotLeft + kPlotWidth / 2.0, kPlotBottom + 46, "time (s)", kLabelSize);

  // Frequency axis: 1-2-5 frequencies at their place in the bank, or its two ends.
  std::vector<double> frequencies;
  for (double decade = 1; decade <= 1e6; decade *= 10)
    for (double m : {1.0, 2.0, 5.0})
      if (!std::isnan(channelAt(p.fc, m * decade))) frequencies.push_back(m * decade);
  if (frequencies.size() < 2) frequencies = {p.fc.front(), p.fc.back()};
  for (double f : frequencies) {
    const double index = channelAt(p.fc, f);
    const int y = kPlotBottom - static_cast<int>(std::lround((index + 0.5) * rowsPerChannel));
    canvas.fill(kPlotLeft - 7, y, 6, 1, kInk);
    canvas.text(kPlotLeft - 11, y + 5, format("%.5g", f), kTickSize, 1);
  }
  canvas.text(36, kPlotTop + kPlotHeight / 2.0, "centre frequency (Hz)", kLabelSize, 0, true);

  // Colour scale, its values, then what they mean.
  std::vector<Rgb> bar(kBarWidth);
  for (int x = 0; x < kBarWidth; ++x) bar[static_cast<std::size_t>(x)] = colour(x / (kBarWidth - 1.0));
  canvas.image(kBarLeft, kBarTop, kBarWidth, kBarHeight, kBarWidth, 1, bar);
  const Ticks levels = ticks(lo, hi, 6);
  for (double v : levels.values) {
    const int x = kBarLeft + static_cast<int>(std::lround(position(v, lo, hi) * (kBarWidth - 1)));
    canvas.fill(x, kBarTop + kBarHeight, 1, 5, kInk);
    canvas.text(x + 0.5, kBarTop + kBarHeight + 21, format(levels.format.c_str(), v), kTickSize);
  }
  canvas.text(kPlotLeft + kPlotWidth / 2.0, kBarTop + kBarHeight + 46, p.scaleLabel, kLabelSize);
  canvas.finish();
}

std::optional<PictureFormat> pictureFormat(const std::string& file) {
  const std::size_t dot = file.find_last_of("./");
  if (dot == std::string::npos || file[dot] != '.') return std::nullopt;
  std::string extension = file.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == "png") return PictureFormat::png;
  if (extension == "svg") return PictureFormat::svg;
  if (extension == "pdf") return PictureFormat::pdf;
  return std::nullopt;
}

}  // namespace corti::io
