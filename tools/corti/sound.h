// The chain's input: a sound file mixed to mono, or the built-in stimulus.
#pragma once

#include <string>
#include <vector>

namespace corti::cli {

struct Sound {
  std::vector<double> samples;  // mono, in the file's own scale
  double fs;                    // samples per second
  int fileChannels;             // channels in the file (mixed to their mean when above 1)
  std::string name;             // how the picture and the summary name it
};

// Reads any file Debian's libsndfile reads (WAV, FLAC, AIFF, OGG and the rest); throws
// std::runtime_error when it cannot be read or holds no samples.
Sound readSound(const std::string& file);

// A vowel-like harmonic complex followed by a 1 kHz tone burst, synthesised at 16 kHz.
Sound builtInStimulus();

}  // namespace corti::cli
