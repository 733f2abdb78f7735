// The MAT-file reader on any bytes: every variable the file lists read in full, and one it
// does not have asked for. A file is read or refused with corti::matfile::Error; nothing
// else may happen, and what is read must be what the file declares.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "fuzz/scratch_file.h"
#include "io/matfile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static corti::fuzz::ScratchFile scratch("input.mat");
  const std::string& file = scratch.write(data, size);
  std::vector<corti::matfile::Variable> variables;
  try {
    variables = corti::matfile::contents(file);
  } catch (const corti::matfile::Error&) {
  }
  std::set<std::string> seen;
  for (const auto& v : variables) {
    // A name given twice is read as its first variable.
    if (!seen.insert(v.name).second) continue;
    try {
      const corti::io::Matrix m = corti::matfile::read(file, v.name);
      // The matrix read has the class, the counts and the complexity listed, and a double
      // matrix every value of them.
      const bool isDouble = v.kind == corti::io::Kind::Double;
      const std::size_t count = v.dims.size() == 2 ? v.dims[0] * v.dims[1] : 0;
      if (m.kind != v.kind || v.dims.size() != 2 || m.dims != v.dims || m.complex != v.complex ||
          m.re.size() != (isDouble ? count : 0) || m.im.size() != (isDouble && v.complex ? count : 0))
        std::abort();
    } catch (const corti::matfile::Error&) {
    }
  }
  try {
    corti::matfile::read(file, "corti fuzz: no such variable");
  } catch (const corti::matfile::Error&) {
  }
  return 0;
}
