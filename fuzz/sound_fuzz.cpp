// The sound reader on any bytes, as the chain reads a sound: opened (or refused with
// std::runtime_error), read to its end in blocks, rewound and read again. Both passes
// give the same samples, and the memory taken follows the samples read, never the length
// a header declares (the runs set a malloc limit).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "fuzz/scratch_file.h"
#include "io/sound.h"

namespace {

std::vector<double> readAll(corti::io::SoundReader& reader) {
  std::vector<double> all;
  double block[1000];
  while (const std::size_t n = reader.read(block, sizeof block / sizeof block[0]))
    all.insert(all.end(), block, block + n);
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static corti::fuzz::ScratchFile scratch("input");
  const std::string& file = scratch.write(data, size);
  try {
    corti::io::SoundReader reader(file);
    const std::vector<double> first = readAll(reader);
    if (first.empty() || !(reader.fs() > 0) || reader.fileChannels() <= 0) std::abort();
    const bool failed = reader.failed();
    reader.rewind();
    const std::vector<double> second = readAll(reader);
    // A read error may come at another place on the second pass; a clean pass is the same.
    if (!failed && !reader.failed() &&
        (first.size() != second.size() ||
         std::memcmp(first.data(), second.data(), first.size() * sizeof(double)) != 0))
      std::abort();
  } catch (const std::runtime_error&) {
  }
  try {
    corti::io::readSound(file);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
