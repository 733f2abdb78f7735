// The neurogram picture: one stage's output as colour, time across, channels up, with a
// colour scale.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "io/columns.h"
#include "io/matrix.h"

namespace corti::io {

// Every neurogram has this size in pixels.
inline constexpr int kNeurogramWidth = 1000;
inline constexpr int kNeurogramHeight = 600;
// The pixel columns of its plot: what a stage's output is reduced to, per channel.
inline constexpr int kNeurogramColumns = 850;

// What a pixel column shows for each channel, computed as the samples arrive: the mean (or
// the RMS in dB) of the samples around it, weighted by a triangle two columns wide on
// either side, so that phase locking faster than the columns cannot alias into stripes.
// Each column's sums take the samples in order, so any cut into blocks gives the same
// bits; it holds two numbers per column and channel, however many samples there are.
class ColumnReducer {
 public:
  // nSamples: how many will arrive in all. decibels: each value is 20 log10 of the RMS
  // plus decibelsOfOne; otherwise the mean.
  ColumnReducer(std::size_t nSamples, std::size_t nChannels, bool decibels, double decibelsOfOne,
                int columns = kNeurogramColumns);
  // The next `rows` samples of every channel: rows-by-nChannels, column-major. Throws
  // std::invalid_argument beyond nSamples in all.
  void add(const double* block, std::size_t rows);
  // The same in two halves, for channels reduced on several threads: samples first ..
  // first + rows - 1 of channels channel .. channel + count - 1 (rows-by-count,
  // column-major), each channel's samples given in order and always with the same
  // channels beside it, and then advance() once the next `rows` samples of every channel
  // are in. addChannels for different channels may run at once, and beside advance.
  // Either throws std::invalid_argument beyond nSamples or nChannels, addChannels also
  // for channels given before with others beside them.
  void addChannels(const double* block, std::size_t first, std::size_t rows, std::size_t channel,
                   std::size_t count);
  void advance(std::size_t rows);
  // Channel ch, column x at [ch * columns + x]. A column none of whose samples has arrived
  // yet is NaN.
  std::vector<double> values() const;

  std::size_t received() const { return next_; }
  std::size_t nSamples() const { return nSamples_; }
  std::size_t nChannels() const { return nChannels_; }
  int columns() const { return columns_; }
  bool decibels() const { return decibels_; }

 private:
  std::size_t nSamples_, nChannels_;
  bool decibels_;
  double decibelsOfOne_;
  int columns_;
  double half_;                            // the triangle's half width, in samples
  std::vector<double> centre_;             // each column's centre, in samples
  std::vector<std::size_t> first_, last_;  // each column's first and last sample
  std::vector<double> weights_;            // each column's sum of weights
  std::size_t next_ = 0;                   // the next sample to arrive

  // The sums of the channels given together, in memory of their own (so that threads
  // apart write apart): channels channel + 8 g .. + 7 side by side, column x of the
  // eight at [(g * columns + x) * 8], beyond count 0.
  struct Sums {
    std::size_t channel, count;
    std::vector<double> sums;
  };
  Sums& sumsOf(std::size_t channel, std::size_t count);
  std::mutex mutex_;                         // over the list of sums and the blocks'
  std::vector<std::unique_ptr<Sums>> sums_;  // by channel

  // The columns a block's samples first .. first + rows - 1 fall into, from column `open`
  // on, each with its rows in the block and its weights there: made once, by the first
  // channels of the block to arrive, for all of them and for advance.
  struct Block {
    std::size_t first, rows;
    int open = 0;
    std::vector<columns::Span> spans;
    std::vector<double> w;
    std::once_flag made;
  };
  std::shared_ptr<const Block> blockOf(std::size_t first, std::size_t rows);
  // The blocks lately made, the oldest given up for the next: more than the blocks that
  // the engine's threads run at once. One given up is made again if asked for.
  std::array<std::shared_ptr<Block>, 8> blocks_;
  std::size_t nextBlock_ = 0;

  // The first column whose window takes sample s or a later one.
  int openAt(std::size_t s) const;
};

// A neurogram from its reduced columns: what writeNeurogram draws.
struct NeurogramColumns {
  std::vector<double> values;  // ColumnReducer::values() of kNeurogramColumns columns
  std::size_t nSamples;        // the samples they reduce, for the time axis
  std::vector<double> fc;      // Hz, ascending: channel ch at fc[ch]
  double fs;                   // samples per second
  std::string title;           // the line above the picture
  std::string scaleLabel;      // what the colours mean, under the colour scale
  // Levels in dB: the colours span 60 dB below the highest, and -Inf shows as silence.
  // Otherwise they span the lowest to the highest value.
  bool decibels;
  // The colour scale's ends (low below high, both finite) in place of the values' own.
  std::optional<std::pair<double, double>> range = std::nullopt;
};

struct Neurogram {
  io::MatrixView values;   // nSamples-by-nChannels (real), channel ch at centre frequency fc[ch]
  std::vector<double> fc;  // Hz, ascending
  double fs;               // samples per second
  std::string title;       // the line above the picture
  std::string scaleLabel;  // what the colours mean, under the colour scale
  // Signed waveforms (the filterbank stages): each pixel shows 20 log10 of the RMS over
  // its samples plus `decibelsOfOne`, over a 60 dB range. Otherwise it shows the mean, from
  // the lowest to the highest mean.
  bool decibels;
  double decibelsOfOne;
};

// The picture's file formats, chosen by the file name's extension (in any case): .png
// (pixels), .svg and .pdf (vector, the plot itself an embedded image of one pixel per
// column and channel). Every format has the same layout, in pixels or points.
enum class PictureFormat { png, svg, pdf };
std::optional<PictureFormat> pictureFormat(const std::string& file);
// What a picture's file name must end with.
inline constexpr const char* kPictureFormats = "a picture is a .png, .svg or .pdf file";

// What drawing a picture's text first waits for: cairo, fontconfig's configuration and
// the text's faces, some 8 ms, loaded now (for io::Ahead, so that they load while the
// caller goes on: the chain runs). Nothing drawn changes: a picture drawn before they are
// loaded waits for them, and one drawn without loads the same itself. Throws
// std::runtime_error when cairo cannot be loaded.
void loadText();

// Draws the neurogram with cairo, its text anti-aliased in DejaVu Sans, and writes it to
// `file` in `format`, or in the format its name ends with; throws std::runtime_error when
// the file cannot be written or its name has none of the formats' extensions.
void writeNeurogram(const std::string& file, PictureFormat format, const NeurogramColumns& picture);
void writeNeurogram(const std::string& file, const NeurogramColumns& picture);
// The same from a whole output, reduced at once.
void writeNeurogram(const std::string& file, const Neurogram& picture);

}  // namespace corti::io
