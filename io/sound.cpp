#include "io/sound.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace corti::io {
namespace {

constexpr std::size_t kBufferSamples = std::size_t{1} << 16;  // interleaved, in SoundReader's buffer
constexpr std::size_t kBlockFrames = std::size_t{1} << 16;    // readSound's blocks

// Why libsndfile would not open a file, from its error and the log of the attempt: a
// header whose sample rate or channel count is 0 is said as such, not as libsndfile's
// "SF_INFO struct incomplete".
std::string whyNotOpened() {
  const std::string error = sf_strerror(nullptr);
  char log[8192] = {};
  sf_command(nullptr, SFC_GET_LOG_INFO, log, sizeof log);
  for (const char* line = log; *line;) {
    const char* end = std::strchr(line, '\n');
    std::string text(line, end ? static_cast<std::size_t>(end - line) : std::strlen(line));
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t colon = text.find(':');
    if (colon != std::string::npos) {
      std::string key = text.substr(0, colon), value = text.substr(colon + 1);
      key.erase(0, key.find_first_not_of(' '));
      key.erase(key.find_last_not_of(' ') + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (value == "0" && key == "sample rate") return "its header gives a sample rate of 0 Hz";
      if (value == "0" && key == "channels") return "its header gives 0 channels";
    }
    if (!end) break;
    line = end + 1;
  }
  return error;
}

}  // namespace

struct SoundReader::File {
  SNDFILE* sf = nullptr;
  ~File() {
    if (sf) sf_close(sf);
  }
};

SoundReader::SoundReader(const std::string& file)
    : sf_(std::make_unique<File>()), file_(file), name_(std::filesystem::path(file).filename().string()) {
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec))
    throw std::runtime_error("cannot read sound " + file + ": it is a folder");
  SF_INFO info{};
  sf_->sf = sf_open(file.c_str(), SFM_READ, &info);
  if (!sf_->sf) throw std::runtime_error("cannot read sound " + file + ": " + whyNotOpened());
  if (info.channels <= 0) throw std::runtime_error("sound " + file + " holds no samples");
  if (info.samplerate <= 0)
    throw std::runtime_error("sound " + file + " has a sample rate of " + std::to_string(info.samplerate) +
                             " Hz");
  fs_ = static_cast<double>(info.samplerate);
  channels_ = info.channels;
  declared_ = info.frames;
  // libsndfile opens a file whose chunks claim more than it holds, trims the count to what is
  // there and notes each such size as "N (should be M)" in its log.
  char log[4096] = {};
  sf_command(sf_->sf, SFC_GET_LOG_INFO, log, sizeof log);
  for (const char* line = log; *line;) {
    const char* end = std::strchr(line, '\n');
    const std::string text(line, end ? static_cast<std::size_t>(end - line) : std::strlen(line));
    // The data chunk's size says most; any other size will do when it is right.
    if (text.find("(should be ") != std::string::npos &&
        (headerMismatch_.empty() || text.compare(0, 4, "data") == 0))
      headerMismatch_ = text;
    if (!end) break;
    line = end + 1;
  }
  bufferFrames_ = std::max<std::size_t>(1, kBufferSamples / static_cast<std::size_t>(channels_));
  buffer_.resize(bufferFrames_ * static_cast<std::size_t>(channels_));
  if (!fill()) {
    if (failed_) throw std::runtime_error("cannot read the samples of " + file + ": " + sf_strerror(sf_->sf));
    throw std::runtime_error("sound " + file + " holds no samples");
  }
}

SoundReader::~SoundReader() = default;

bool SoundReader::fill() {
  buffered_ = taken_ = 0;
  if (ended_) return false;
  const sf_count_t got = sf_readf_double(sf_->sf, buffer_.data(), static_cast<sf_count_t>(bufferFrames_));
  buffered_ = got > 0 ? static_cast<std::size_t>(got) : 0;
  if (buffered_ < bufferFrames_) {
    // A short read is the end of the file, or a read error.
    ended_ = true;
    failed_ = sf_error(sf_->sf) != SF_ERR_NO_ERROR;
  }
  return buffered_ > 0;
}

std::size_t SoundReader::read(double* mono, std::size_t max) {
  const std::size_t channels = static_cast<std::size_t>(channels_);
  std::size_t done = 0;
  while (done < max) {
    if (taken_ == buffered_ && !fill()) break;
    const std::size_t n = std::min(max - done, buffered_ - taken_);
    const double* frame = buffer_.data() + taken_ * channels;
    for (std::size_t i = 0; i < n; ++i, frame += channels) {
      double sum = 0;
      for (std::size_t c = 0; c < channels; ++c) sum += frame[c];
      mono[done + i] = sum / static_cast<double>(channels);
    }
    taken_ += n;
    done += n;
  }
  return done;
}

void SoundReader::rewind() {
  if (sf_seek(sf_->sf, 0, SEEK_SET) < 0)
    throw std::runtime_error("cannot go back to the start of sound " + file_ + ": " + sf_strerror(sf_->sf));
  buffered_ = taken_ = 0;
  ended_ = failed_ = false;
}

Sound readSound(const std::string& file) {
  // The samples counted as they come, not the header's claim: a truncated file may claim
  // any length, or one it cannot know.
  SoundReader reader(file);
  Sound sound{{}, reader.fs(), reader.fileChannels(), reader.name()};
  std::vector<double> block(kBlockFrames);
  while (const std::size_t n = reader.read(block.data(), block.size())) {
    if (n > static_cast<std::size_t>(INT_MAX) - sound.samples.size())
      throw std::runtime_error("sound " + file + " is too long: more than " + std::to_string(INT_MAX) +
                               " samples");
    sound.samples.insert(sound.samples.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return sound;
}

}  // namespace corti::io
