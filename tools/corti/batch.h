// A corpus of sounds into features: one MAT-file per sound under an output folder that
// mirrors the inputs' folders, each written under a temporary name and renamed when it is
// complete, so that a run stopped anywhere leaves only whole files and a later run does
// the rest. What corti batch and the Python package's batch (on Dask) share.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/corti/job.h"

namespace corti::batch {

// One sound of the corpus and where its features go.
struct Item {
  std::string input;    // the sound's file
  std::string output;   // DIR/RELATIVE.mat
  std::string problem;  // why it cannot run ("" when it can)
  double declared = 0;  // seconds its header declares (0 when unknown), for the time left
};

// The sounds of `inputs` and their outputs under `dir`. An input is a sound (its output
// DIR/NAME.mat), a folder searched through for sounds libsndfile reads (DIR/the path
// under the folder.mat) or a text file (.txt, .lst, .list) naming one sound a line,
// relative to its own folder ('#' starts a comment; an entry's path under the list's
// folder is mirrored, or its name when it lies elsewhere). The same sound given twice
// is one item; an input that is none of these, or a second sound for an output already
// taken, is an item with its problem.
std::vector<Item> expand(const std::vector<std::string>& inputs, const std::string& dir);

// The file names libsndfile reads as sounds, by extension (lower case, without the dot).
bool isSoundName(const std::string& file);

// The options of corti batch that set how each sound is run (job::SharedOptions), from
// their command-line words: "--level", "70", "--frames=10", ... Throws cli::UsageError.
job::Options parseOptions(const std::vector<std::string>& words);

// What became of one sound.
struct Record {
  std::string input, output;
  std::string status;  // done, skipped (its output was already there), failed, interrupted, not started
  std::string error;
  double duration = -1;  // seconds of sound, -1 when unknown
  double fs = -1;        // Hz, -1 when unknown
  std::string calibration;
  double level = 0;      // dB SPL RMS (-Inf: silent); meaningful when duration >= 0
  double seconds = 0;    // the time it took
};

// Runs one item: skipped when its output exists (a complete file: only those carry its
// name), else written under a temporary name beside it (OUTPUT.corti-tmp-XXXXXX) and
// renamed when complete; a temporary left by a run that was killed is removed first.
// `between` is called between blocks (throw files::Interrupted from it to stop: the
// temporary is removed and the exception goes on). Any other failure is the record's.
Record run(const Item& item, const job::Options& options, const std::function<void()>& between = {});

// Removes the temporaries of `output` (OUTPUT.corti-tmp-XXXXXX, regular files) that a
// run killed while writing it left beside it.
void removeLeftovers(const std::string& output);

// The manifest: DIR/manifest.jsonl, one JSON object a line per record (input, output,
// status, error, duration, fs, calibration, level, seconds), put in place whole.
std::string manifestFile(const std::string& dir);
void writeManifest(const std::string& dir, const std::vector<Record>& records);

}  // namespace corti::batch
