#include "job/batch.h"

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <poll.h>
#include <sndfile.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "chain/frames.h"
#include "io/durable.h"
#include "io/matfile.h"
#include "io/outputs.h"
#include "io/sound.h"

namespace corti::batch {
namespace {

namespace fs = std::filesystem;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The extensions of the major formats libsndfile reads, with the spellings that sound
// files are found under (libsndfile names Ogg "oga" and MPEG "m1a"); not "raw" (no header
// to read it by) nor "mat" (corti's own outputs).
const std::set<std::string>& soundExtensions() {
  static const std::set<std::string> extensions = [] {
    std::set<std::string> e = {"wav", "wave", "flac", "ogg",  "oga", "opus", "mp3", "mp2", "mp1",
                               "m1a", "aif",  "aiff", "aifc", "au",  "snd",  "caf", "w64", "rf64"};
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int k = 0; k < count; ++k) {
      SF_FORMAT_INFO info{};
      info.format = k;
      if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) == 0 && info.extension)
        e.insert(lower(info.extension));
    }
    e.erase("raw");
    e.erase("mat");
    return e;
  }();
  return extensions;
}

bool isList(const fs::path& file) {
  const std::string ext = lower(file.extension().string());
  return ext == ".txt" || ext == ".lst" || ext == ".list";
}

// The path of `file` under `folder`, or nothing when it lies elsewhere.
bool under(const fs::path& folder, const fs::path& file, fs::path& relative) {
  const fs::path rel = file.lexically_normal().lexically_relative(folder.lexically_normal());
  if (rel.empty() || *rel.begin() == "..") return false;
  relative = rel;
  return true;
}

// The bytes after a UTF-8 sequence's first byte `c` (0 when c starts none), and the range
// of its second byte: what a strict decoder takes (no overlong forms, no surrogates, none
// past U+10FFFF).
int utf8Tail(unsigned char c, unsigned char& low, unsigned char& high) {
  low = 0x80;
  high = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) return 1;
  if (c >= 0xe0 && c <= 0xef) {
    if (c == 0xe0) low = 0xa0;
    if (c == 0xed) high = 0x9f;
    return 2;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (c == 0xf0) low = 0x90;
    if (c == 0xf4) high = 0x8f;
    return 3;
  }
  return 0;
}

// A JSON string of any bytes: valid UTF-8 as it is, each other byte as \udcXX (as a file
// system's name is decoded where names are text, so that it is encoded back to the byte).
std::string json(const std::string& text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      unsigned char low, high;
      const int tail = utf8Tail(c, low, high);
      bool valid = tail > 0 && i + static_cast<std::size_t>(tail) < text.size();
      for (int k = 1; valid && k <= tail; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
        valid = next >= (k == 1 ? low : 0x80) && next <= (k == 1 ? high : 0xbf);
      }
      if (valid) {
        out.append(text, i, static_cast<std::size_t>(tail) + 1);
        i += static_cast<std::size_t>(tail);
      } else {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\udc%02x", c);
        out += escaped;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string json(double v) {
  if (std::isnan(v)) return "null";
  if (std::isinf(v)) return v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", v);
  // The shortest of 15, 16 or 17 digits that reads back as the same double.
  for (int digits = 15; digits < 17; ++digits) {
    char shorter[40];
    std::snprintf(shorter, sizeof shorter, "%.*g", digits, v);
    if (std::strtod(shorter, nullptr) == v) return shorter;
  }
  return buffer;
}

double declaredSeconds(const std::string& file) {
  SF_INFO info{};
  SNDFILE* sf = sf_open(file.c_str(), SFM_READ, &info);
  if (!sf) return 0;
  sf_close(sf);
  return info.samplerate > 0 && info.frames > 0 ? static_cast<double>(info.frames) / info.samplerate : 0;
}

// Why the output `file` is not what a run of `options` writes in full ("" when it is), as
// the writer checks it: each variable a reader needs, and each saved output with the rows
// and columns of the file's own duration and frames. Its fs, duration, level and
// calibration go into `record`.
std::string incomplete(const std::string& file, const job::Options& options, Record& record) {
  struct Missing {
    std::string why;
  };
  try {
    std::map<std::string, matfile::Variable> vars;
    for (matfile::Variable& v : matfile::contents(file)) vars[v.name] = std::move(v);
    const auto check = [&](const std::string& name, io::Kind kind, std::size_t rows, std::size_t cols) {
      const auto it = vars.find(name);
      if (it == vars.end()) throw Missing{"no variable '" + name + "'"};
      if (it->second.kind != kind || it->second.complex ||
          it->second.dims != std::vector<std::size_t>{rows, cols})
        throw Missing{"variable '" + name + "' is not of the class and size it should be"};
    };
    const auto scalar = [&](const std::string& name) {
      check(name, io::Kind::Double, 1, 1);
      const io::Matrix m = matfile::read(file, name);
      return m.re.empty() ? 0.0 : m.re[0];
    };
    const double fs = scalar("fs");
    const double duration = scalar("duration");
    const double level = scalar("level");
    if (!(fs > 0) || !(duration > 0) || !std::isfinite(fs * duration))
      throw Missing{"its fs or duration is not a rate or a length"};
    const auto fc = vars.find("fc");
    if (fc == vars.end() || fc->second.dims.size() != 2 || fc->second.dims[0] == 0)
      throw Missing{"no variable 'fc'"};
    const std::size_t channels = fc->second.dims[0];
    check("fc", io::Kind::Double, channels, 1);
    const auto text = vars.find("calibration");
    if (text == vars.end()) throw Missing{"no variable 'calibration'"};
    check("calibration", io::Kind::Char, 1, text->second.dims.size() == 2 ? text->second.dims[1] : 0);
    const std::string calibration = matfile::readText(file, "calibration");
    const auto samples = static_cast<std::size_t>(std::llround(duration * fs));
    std::size_t rows = samples;
    if (options.frameMs > 0) {
      const auto length = static_cast<std::size_t>(std::llround(scalar("frame_length") * fs));
      const auto hop = static_cast<std::size_t>(std::llround(scalar("hop") * fs));
      if (length == 0 || hop == 0) throw Missing{"its frames are of no samples"};
      rows = chain::frameCount(samples, length, hop);
    }
    for (chain::Output output : job::savedOutputs(options)) {
      const std::size_t cols = output == chain::Output::x ? 1 : channels;
      check(chain::name(output), options.float32 && rows && cols ? io::Kind::Single : io::Kind::Double, rows,
            cols);
    }
    record.fs = fs;
    record.duration = duration;
    record.level = level;
    record.calibration = calibration;
    return "";
  } catch (const Missing& m) {
    return m.why;
  } catch (const std::exception& e) {
    return e.what();
  }
}

// A lock on the folder an output goes to (the one corti chain's outputs take as they are
// put in place), held while a run looks at what is there and claims the output.
class FolderLock {
 public:
  FolderLock(const std::string& folder, const std::function<void()>& between) : between_(between) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot write to " + folder + ": " + std::strerror(errno));
  }
  ~FolderLock() { ::close(fd_); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  // Waits for it, seeing a stop (`between`) as it waits; a folder that cannot be locked
  // is used unlocked.
  void lock() {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR)
      if (between_) between_();
  }
  void unlock() { ::flock(fd_, LOCK_UN); }

 private:
  int fd_ = -1;
  const std::function<void()>& between_;
};

// How often a run waiting for another's output looks again, in milliseconds.
constexpr int kWaitMs = 20;

}  // namespace

bool removeLeftovers(const std::string& file) {
  const fs::path output(file);
  std::error_code ec;
  const std::string prefix = output.filename().string() + files::kTemporaryMark;
  const fs::path folder = output.parent_path().empty() ? fs::path(".") : output.parent_path();
  bool live = false;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
      live = matfile::StreamWriter::held(entry.path().string()) || live;
  }
  return live;
}

bool isSoundName(const std::string& file) {
  const std::string ext = lower(fs::path(file).extension().string());
  return ext.size() > 1 && soundExtensions().count(ext.substr(1));
}

std::vector<Item> expand(const std::vector<std::string>& inputs, const std::string& dir) {
  std::vector<Item> items;
  std::set<std::string> seen;                // inputs, as absolute normal paths
  std::map<std::string, std::string> taken;  // outputs, and the input that takes each
  auto add = [&](const fs::path& sound, const fs::path& relative) {
    std::error_code ec;
    const std::string key = fs::absolute(sound, ec).lexically_normal().string();
    if (!seen.insert(key).second) return;
    Item item;
    item.input = sound.string();
    item.output = (fs::path(dir) / relative).string() + ".mat";
    const auto [it, fresh] = taken.emplace(item.output, item.input);
    if (!fresh) item.problem = "its output " + item.output + " is also that of " + it->second;
    item.declared = declaredSeconds(item.input);
    items.push_back(std::move(item));
  };
  auto problem = [&](const std::string& input, const std::string& why) {
    Item item;
    item.input = input;
    item.problem = why;
    items.push_back(std::move(item));
  };
  for (const std::string& input : inputs) {
    std::error_code ec;
    const fs::path path(input);
    const fs::file_status status = fs::status(path, ec);
    if (input.empty()) {
      problem(input, "an empty name");
    } else if (!fs::exists(status)) {
      problem(input, "no such file or folder");
    } else if (fs::is_directory(status)) {
      std::vector<fs::path> found;
      for (auto it =
               fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Not into the temporaries of a run, nor into hidden folders.
        if (it->is_directory(ec) &&
            (name[0] == '.' || name.find(files::kTemporaryMark) != std::string::npos)) {
          it.disable_recursion_pending();
          continue;
        }
        if (it->is_regular_file(ec) && isSoundName(name)) found.push_back(it->path());
      }
      if (ec) problem(input, "cannot read the folder: " + ec.message());
      std::sort(found.begin(), found.end());
      for (const fs::path& sound : found) add(sound, sound.lexically_relative(path));
    } else if (isList(path)) {
      std::ifstream list(path);
      if (!list) {
        problem(input, "cannot read the list");
        continue;
      }
      const fs::path folder = path.parent_path();
      std::string line;
      for (int number = 1; std::getline(list, line); ++number) {
        const auto hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        const fs::path entry(line);
        const fs::path sound = entry.is_absolute() ? entry : folder / entry;
        fs::path relative;
        if (!under(folder.empty() ? fs::path(".") : folder, sound, relative)) relative = sound.filename();
        if (!fs::is_regular_file(sound, ec))
          problem(sound.string(), "no such sound (line " + std::to_string(number) + " of " + input + ")");
        else
          add(sound, relative);
      }
    } else {
      add(path, path.filename());
    }
  }
  return items;
}

Record run(const Item& item, const job::Options& options, const std::function<void()>& between) {
  Record record;
  record.input = item.input;
  record.output = item.output;
  const auto started = std::chrono::steady_clock::now();
  auto finish = [&](const std::string& status, const std::string& error) {
    record.status = status;
    record.error = error;
    record.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return record;
  };
  if (!item.problem.empty()) return finish("failed", item.problem);
  std::error_code ec;
  try {
    const fs::path output(item.output);
    const fs::path folder = output.parent_path().empty() ? fs::path(".") : output.parent_path();
    fs::create_directories(folder, ec);
    if (ec) throw std::runtime_error("cannot make the folder " + folder.string() + ": " + ec.message());
    // What is there, and the output claimed, under the folder's lock: another run into
    // this folder either sees this one's temporary, or has its own seen here.
    FolderLock lock(folder.string(), between);
    std::string redone;
    std::unique_ptr<matfile::StreamWriter> writer;
    while (!writer) {
      lock.lock();
      // The temporaries first: one that another run renames into place after this look
      // is seen as its output below, and none can be made while the lock is held.
      if (removeLeftovers(item.output)) {
        // Another run is writing it: its output is waited for.
        lock.unlock();
        if (between) between();
        ::poll(nullptr, 0, kWaitMs);
        continue;
      }
      if (fs::exists(fs::symlink_status(item.output, ec))) {
        const std::string why = incomplete(item.output, options, record);
        if (why.empty()) return finish("skipped", "");
        redone = "redone: the output there was incomplete (" + why + ")";
      }
      writer = std::make_unique<matfile::StreamWriter>(item.output);
      lock.unlock();
    }
    matfile::StreamWriter& mat = *writer;
    job::Hooks hooks;
    if (between) hooks.between = [&](std::size_t, std::size_t) { between(); };
    const job::Summary summary = job::run(item.input, options, &mat, hooks);
    record.fs = summary.fs;
    record.duration = summary.duration;
    record.calibration = summary.calibration;
    record.level = summary.level;
    if (between) between();
    mat.commit();
    std::string warnings = redone;
    for (const auto& w : summary.warnings) warnings += (warnings.empty() ? "" : "; ") + w;
    for (chain::Output o : summary.notFinite)
      warnings += (warnings.empty() ? "" : "; ") + std::string("the ") + chain::name(o) +
                  " output holds NaN or infinite values";
    return finish("done", warnings);
  } catch (const files::Interrupted&) {
    throw;
  } catch (const std::bad_alloc&) {
    return finish("failed", job::kOutOfMemory);
  } catch (const std::exception& e) {
    return finish("failed", e.what());
  }
}

void keepFreedMemory() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
  });
#endif
}

bool complete(const Item& item, const job::Options& options, Record& record) {
  std::error_code ec;
  if (!item.problem.empty() || !fs::is_regular_file(item.output, ec)) return false;
  Record read = record;
  if (!incomplete(item.output, options, read).empty()) return false;
  record = read;
  return true;
}

std::string manifestFile(const std::string& dir) { return (fs::path(dir) / "manifest.jsonl").string(); }

void writeManifest(const std::string& dir, const std::vector<Record>& records) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string file = manifestFile(dir);
  std::ostringstream out;
  for (const Record& r : records) {
    const bool known = r.duration >= 0;
    out << "{\"input\": " << json(r.input) << ", \"output\": " << json(r.output)
        << ", \"status\": " << json(r.status) << ", \"error\": " << json(r.error)
        << ", \"duration\": " << (known ? json(r.duration) : "null")
        << ", \"fs\": " << (r.fs >= 0 ? json(r.fs) : "null") << ", \"calibration\": " << json(r.calibration)
        << ", \"level\": " << (known ? json(r.level) : "null")
        << ", \"seconds\": " << json(std::round(r.seconds * 1000) / 1000) << "}\n";
  }
  const std::string text = out.str();
  // Beside it under a name of its own, on the disk, then renamed: written even as the run
  // stops, and there whole after a crash.
  std::string temp = file + files::kTemporaryMark + "XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw files::Error("cannot write " + file + ": " + std::strerror(errno));
  std::string why;
  if (::fchmod(fd, files::newFileMode()) != 0) why = std::strerror(errno);
  for (std::size_t done = 0; why.empty() && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      why = n < 0 ? std::strerror(errno) : "nothing written";
    else
      done += static_cast<std::size_t>(n);
  }
  if (why.empty()) {
    try {
      files::syncFd(fd, temp);
    } catch (const files::Error& e) {
      why = e.what();
    }
  }
  if (::close(fd) != 0 && why.empty()) why = std::strerror(errno);
  if (why.empty() && std::rename(temp.c_str(), file.c_str()) != 0) why = std::strerror(errno);
  if (!why.empty()) {
    ::unlink(temp.c_str());
    throw files::Error("cannot write " + file + ": " + why);
  }
  files::syncFolder(dir);
}

}  // namespace corti::batch
