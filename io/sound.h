// The chain's input: a sound file mixed to mono, whole or in blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corti::io {

struct Sound {
  std::vector<double> samples;  // mono, in the file's own scale
  double fs;                    // samples per second
  int fileChannels;             // channels in the file (mixed to their mean when above 1)
  std::string name;             // how the picture and the summary name it
};

// A sound file read in blocks, mixed to mono, through a buffer of bounded size: memory
// never depends on the length the file's header declares. Reads any file Debian's
// libsndfile reads (WAV, FLAC, AIFF, OGG and the rest).
class SoundReader {
 public:
  // Throws std::runtime_error naming the file when it is a folder, cannot be opened, has
  // no sample rate or holds no samples (its first block is read here to tell).
  explicit SoundReader(const std::string& file);
  ~SoundReader();
  SoundReader(const SoundReader&) = delete;
  SoundReader& operator=(const SoundReader&) = delete;

  double fs() const { return fs_; }
  int fileChannels() const { return channels_; }
  const std::string& name() const { return name_; }  // the file's name, without its folder
  // The frames the header declares, which a truncated file does not hold; never used to
  // size memory.
  std::int64_t declaredFrames() const { return declared_; }

  // Up to `max` frames into `mono`, each the sum of the file's channels in order divided
  // by their count; returns how many, 0 at the end.
  std::size_t read(double* mono, std::size_t max);
  // Back to the first frame, for another pass; throws std::runtime_error when the file
  // cannot seek.
  void rewind();
  // The reading stopped at a read error rather than at the end of the file.
  bool failed() const { return failed_; }
  // The first chunk size of the header that the file's length contradicts, as libsndfile
  // notes it ("data : 16000 (should be 6000)"), or "": the file was cut short after its
  // header was written.
  const std::string& headerMismatch() const { return headerMismatch_; }

 private:
  // Refills the buffer with the next frames; false at the end (or a read error).
  bool fill();

  struct File;
  std::unique_ptr<File> sf_;
  std::string file_, name_, headerMismatch_;
  double fs_ = 0;
  int channels_ = 0;
  std::int64_t declared_ = 0;
  std::vector<double> buffer_;  // interleaved frames
  std::size_t bufferFrames_ = 0, buffered_ = 0, taken_ = 0;
  bool ended_ = false, failed_ = false;
};

// The whole of a sound file; throws std::runtime_error as SoundReader does, and once it
// has read more than INT_MAX samples.
Sound readSound(const std::string& file);

}  // namespace corti::io
