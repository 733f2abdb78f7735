#include "tests/support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corti::test {

std::filesystem::path pluginFolder() { return CORTI_TEST_PLUGIN_DIR; }

host::Plugin plugin(const std::string& name) { return host::Plugin::open(pluginFolder(), name); }

host::Array matrix(std::size_t rows, std::size_t cols, const std::vector<double>& values) {
  return host::makeReal(rows, cols, values);
}

host::Array scalar(double value) { return host::makeReal(1, 1, {value}); }

host::Array column(const std::vector<double>& values) {
  return host::makeReal(values.size(), 1, values);
}

std::vector<double> values(const mxArray* m) {
  const double* re = mxGetPr(m);
  return std::vector<double>(re, re + mxGetNumberOfElements(m));
}

std::uint64_t bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

double fromBits(std::uint64_t b) {
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

Refusal refusal(const host::Plugin& plugin, int nlhs, const std::vector<const mxArray*>& inputs) {
  try {
    plugin.call(nlhs, inputs);
  } catch (const host::CallError& e) {
    return {e.id(), e.what(), e.console()};
  }
  return {};
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "corti-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {
std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
}  // namespace

CommandRun corti(const std::vector<std::string>& args) {
  TempDir dir;
  const std::string out = dir / "stdout", err = dir / "stderr";
  std::vector<std::string> argv{CORTI_TEST_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || in < 0) _exit(127);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    execv(cargs[0], cargs.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

}  // namespace corti::test
