// A corpus of sounds into features: one MAT-file per sound under an output folder that
// mirrors the inputs' folders, each written under a temporary name, synced to the disk and
// renamed when it is complete, so that a run stopped anywhere (or a machine that loses its
// power) leaves only whole files and a later run does the rest. Several runs may go into
// one folder at once: each output is written by one of them, and the others wait for it.
// What corti batch and the Python package's batch (on Dask) share.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "job/job.h"

namespace corti::batch {

// One sound of the corpus and where its features go.
struct Item {
  std::string input;    // the sound's file
  std::string output;   // DIR/RELATIVE.mat
  std::string problem;  // why it cannot run ("" when it can)
  double declared = 0;  // seconds its header declares (0 when unknown), for the time left
};

// The sounds of `inputs` and their outputs under `dir`. An input is a sound (its output
// DIR/NAME.mat), a folder searched through for sounds by their names (isSoundName; DIR/
// the path under the folder.mat) or a text file (.txt, .lst, .list) naming one sound a line,
// relative to its own folder ('#' starts a comment; an entry's path under the list's
// folder is mirrored, or its name when it lies elsewhere). The same sound given twice
// is one item; an input that is none of these, or a second sound for an output already
// taken, is an item with its problem.
std::vector<Item> expand(const std::vector<std::string>& inputs, const std::string& dir);

// The file names taken for sounds in a folder, by extension, in any case: those of the
// formats libsndfile reads, with the spellings sounds are found under (wav, wave, flac,
// ogg, oga, opus, mp3, mp2, mp1, aif, aiff, aifc, au, snd, caf, w64, rf64, ...).
bool isSoundName(const std::string& file);

// What became of one sound.
struct Record {
  std::string input, output;
  std::string status;  // done, skipped (its output was already there), failed, interrupted, not started
  std::string error;
  double duration = -1;  // seconds of sound, -1 when unknown
  double fs = -1;        // Hz, -1 when unknown
  std::string calibration;
  double level = 0;    // dB SPL RMS (-Inf: silent); meaningful when duration >= 0
  double seconds = 0;  // the time it took
};

// Runs one item. Its output, when it exists and reads back complete (fs, fc, duration,
// level, calibration, and each output `options` save with the rows and columns of the
// file's own duration and frames), is skipped: the record has its fs, duration, level and
// calibration, as a record of one done would. An output there that is not complete (cut
// short, empty, not a MAT-file, a variable missing or of another size) is redone, and the
// record's error says so: "redone: the output there was incomplete (WHY)". An output is
// written under a temporary name beside it (OUTPUT.corti-tmp-XXXXXX, locked by its writer
// until it is renamed or removed), synced to the disk and renamed over what was there,
// and its folder synced; a temporary whose writer died is removed first. When another run
// (a process) is writing the same output, this one waits for it, then skips it as done
// (or writes it, when that run failed): the two never write one output at once. `between`
// is called between blocks and while waiting (throw files::Interrupted from it to stop: the
// temporary is removed and the exception goes on). Any other failure is the record's.
Record run(const Item& item, const job::Options& options, const std::function<void()>& between = {});

// Makes this process, a batch's worker, keep the memory a sound freed for the next sound:
// glibc's mmap threshold at 32 MiB and its trim threshold at 64 MiB, the most its own
// adjustment reaches, fixed once for the process. Without it, a buffer above the threshold
// is mapped afresh for each sound, faulted in page by page and unmapped at its end; Dask's
// workers fix the threshold at 128 KiB (MALLOC_TRIM_THRESHOLD_), where that took a third of
// a one-second sound's time. Results do not change.
void keepFreedMemory();

// Whether the output of `item` is in place and reads back complete, as run() checks an
// output it finds; when it is, `record` gets its fs, duration, level and calibration.
bool complete(const Item& item, const job::Options& options, Record& record);

// Removes the temporaries of `output` (OUTPUT.corti-tmp-XXXXXX) whose writers died (a run
// killed while writing it). True when one whose writer lives is there, which is left.
bool removeLeftovers(const std::string& output);

// The manifest: DIR/manifest.jsonl, one JSON object a line per record (input, output,
// status, error, duration, fs, calibration, level, seconds), synced to the disk and put in
// place whole, with the mode a new file gets under the umask. Its strings are valid JSON
// for any bytes: valid UTF-8 as it is, and each byte that is not part of valid UTF-8 as
// the escape \udcXX (XX the byte in hex), as Python's os.fsdecode gives it, so that
// os.fsencode(json.loads(line)["input"]) is the exact name.
std::string manifestFile(const std::string& dir);
void writeManifest(const std::string& dir, const std::vector<Record>& records);

}  // namespace corti::batch
