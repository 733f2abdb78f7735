// Sound files for the tests that read them: written with libsndfile.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>

#include <string>
#include <vector>

namespace corti::test {

// A sound file of `channels` interleaved samples per frame.
inline void writeSound(const std::string& file, int format, int channels, int rate,
                       const std::vector<double>& interleaved) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* sf = sf_open(file.c_str(), SFM_WRITE, &info);
  ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
  const sf_count_t frames = static_cast<sf_count_t>(interleaved.size()) / channels;
  EXPECT_EQ(sf_writef_double(sf, interleaved.data(), frames), frames);
  sf_close(sf);
}

}  // namespace corti::test
