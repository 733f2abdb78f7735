#include "tools/corti/options.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace corti::cli {

std::filesystem::path pluginFolder(const std::string& given) {
  std::error_code ec;
  if (!given.empty()) {
    if (!std::filesystem::is_directory(given, ec))
      throw std::runtime_error("no plug-in folder " + given + ": " +
                               (ec ? ec.message() : std::filesystem::exists(given, ec) ? "not a folder" : "it does not exist"));
    return given;
  }
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("cannot locate the corti executable; pass --plugins DIR");
  const auto prefix = exe.parent_path().parent_path();
  for (const auto& candidate : {prefix / "plugins", prefix / "lib" / "corti" / "plugins"})
    if (std::filesystem::is_directory(candidate, ec)) return candidate;
  throw std::runtime_error("no plug-in folder found beside " + exe.string() +
                           "; pass --plugins DIR");
}

std::optional<double> parseNumber(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

namespace {
std::string number(double v) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", v);
  return buffer;
}
}  // namespace

std::string display(const std::string& name, const mxArray* m) {
  const std::size_t rows = mxGetM(m), cols = mxGetN(m);
  const bool complex = mxIsComplex(m);
  std::string text = name + " = " + std::to_string(rows) + "-by-" + std::to_string(cols) +
                     (complex ? " complex\n" : " real\n");
  const double* re = mxGetPr(m);
  const double* im = mxGetPi(m);
  for (std::size_t i = 0; i < rows && cols > 0; ++i) {
    for (std::size_t j = 0; j < cols; ++j) {
      const std::size_t k = i + rows * j;
      text += "  " + number(re[k]);
      if (complex) text += (std::signbit(im[k]) ? " - " : " + ") + number(std::fabs(im[k])) + "i";
    }
    text += '\n';
  }
  return text;
}

}  // namespace corti::cli
