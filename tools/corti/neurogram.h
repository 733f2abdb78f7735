// The neurogram picture: one stage's output as colour, time across, channels up.
#pragma once

#include <string>
#include <vector>

#include "frame/mex_api.h"

namespace corti::cli {

// Every neurogram has this size in pixels.
inline constexpr int kNeurogramWidth = 1000;
inline constexpr int kNeurogramHeight = 600;

struct Neurogram {
  const mxArray* values;   // nSamples-by-nChannels, channel ch at centre frequency fc[ch]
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

// Draws the neurogram and writes it to `file` as a PNG; throws std::runtime_error when the
// file cannot be written.
void writeNeurogram(const std::string& file, const Neurogram& picture);

}  // namespace corti::cli
