// The presets' numbers as corti validate measured them, beside the published ones: the table
// of docs/validation/report.md, which the build takes into the program (the test suite holds
// that file to what the code measures), for the preset list of every front end.
#pragma once

#include <string>
#include <vector>

namespace corti::job {

struct MeasuredRow {
  std::string quantity, preset, corti, published, tolerance, source, verdict;
};

// The report's rows, in its order.
const std::vector<MeasuredRow>& measuredRows();

// The rows of one validation preset (dau1996, nerve or chirp) as lines "INDENTquantity:
// corti (published: ..., source)", each ending in a newline; "" when it has none.
std::string measuredLines(const std::string& preset, const std::string& indent);

}  // namespace corti::job
