/*
 * Turns a list of sounds, folders and list files into one features file per sound and a manifest
 * of what happened. expand fixes the work in advance as items, each with its output path or the
 * reason it cannot run; run takes one item through the chain and gives back a record;
 * writeManifest stores the records. Nothing but the files themselves carries over between runs: an
 * output that exists means that its sound is done. One sound's failure ends up in its record and
 * does not stop the rest, while an interruption passes through to the caller.
 */
#include "tools/corti/batch.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "tools/corti/matfile.h"
#include "tools/corti/outputs.h"
#include "tools/corti/sound.h"

namespace corti::batch {
namespace {

namespace fs = std::filesystem;

std::string lower(std::string text) {
  // The cast matters: std::tolower is undefined for negative values, which a plain char can hold
  // for bytes outside ASCII.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The extensions of the major formats libsndfile reads, with their common other
// spellings; not "raw" (no header to read it by) nor "mat" (corti's own outputs).
const std::set<std::string>& soundExtensions() {
  // Built on the first call and then shared, since the formats do not change while the program
  // runs.
  static const std::set<std::string> extensions = [] {
    std::set<std::string> e = {"aif", "aifc", "oga", "opus", "snd", "wave"};
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int k = 0; k < count; ++k) {
      SF_FORMAT_INFO info{};
      // libsndfile takes the format's index in this field and overwrites it with the format's
      // code, so each round starts from a fresh structure.
      info.format = k;
      if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) == 0 && info.extension)
        e.insert(lower(info.extension));
    }
    // Erased after the loop because libsndfile's own list may have put them in.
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
  // Works on the names alone, without touching the disk or resolving links. Under /a/b,
  // /a/b/c/x.wav gives c/x.wav, while /a/x.wav gives ../x.wav and is turned down. Normalising
  // first exposes a climb hidden deeper in the path, as in c/../../x.wav. An empty result means
  // there is no relative path, as between an absolute and a relative one.
  const fs::path rel = file.lexically_normal().lexically_relative(folder.lexically_normal());
  if (rel.empty() || *rel.begin() == "..") return false;
  relative = rel;
  return true;
}

std::string json(const std::string& text) {
  std::string out = "\"";
  // Read as unsigned so that bytes of UTF-8 text, 0x80 and up, pass through unchanged; as negative
  // chars they would fall under the control-character test.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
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

// JSON has no NaN or infinity, so these become null and quoted words; a silent sound's level is
// the usual -Infinity. 0.1 is written as 0.1, while 1/3 needs 16 digits to read back.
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

// 480000 frames at 48000 Hz give 10 s. A file that cannot be opened gives 0 and no error here; the
// failure shows up when the item is run.
double declaredSeconds(const std::string& file) {
  SF_INFO info{};
  SNDFILE* sf = sf_open(file.c_str(), SFM_READ, &info);
  if (!sf) return 0;
  sf_close(sf);
  return info.samplerate > 0 && info.frames > 0 ? static_cast<double>(info.frames) / info.samplerate : 0;
}

// Gives -1 for a file that cannot be read, a missing variable or anything but a single double, so
// a damaged old output cannot stop the batch.
double scalar(const std::string& file, const std::string& name) {
  try {
    const host::Array m = matfile::read(file, name);
    if (mxIsDouble(m.get()) && mxGetNumberOfElements(m.get()) == 1) return mxGetScalar(m.get());
  } catch (const std::exception&) {
  }
  return -1;
}

}  // namespace

// Temporaries of `output` that a killed run left beside it.
void removeLeftovers(const std::string& file) {
  const fs::path output(file);
  std::error_code ec;
  const std::string prefix = output.filename().string() + files::kTemporaryMark;
  for (const auto& entry : fs::directory_iterator(output.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    // The six extra characters are those that replace the XXXXXX of the template. For a.wav.mat,
    // a.wav.mat.corti-tmp-abc123 matches and a name one character longer does not. Links are
    // excluded separately because is_regular_file follows them.
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0 &&
        entry.is_regular_file(ec) && !entry.is_symlink(ec))
      fs::remove(entry.path(), ec);
  }
}

bool isSoundName(const std::string& file) {
  const std::string ext = lower(fs::path(file).extension().string());
  // An extension includes its dot, so a size of 1 is a name ending in a bare dot. Only the name is
  // judged; the file is not opened.
  return ext.size() > 1 && soundExtensions().count(ext.substr(1));
}

std::vector<Item> expand(const std::vector<std::string>& inputs, const std::string& dir) {
  std::vector<Item> items;
  std::set<std::string> seen;                // inputs, as absolute normal paths
  std::map<std::string, std::string> taken;  // outputs, and the input that takes each
  auto add = [&](const fs::path& sound, const fs::path& relative) {
    std::error_code ec;
    const std::string key = fs::absolute(sound, ec).lexically_normal().string();
    // A repeat is dropped silently and the first mention keeps its place. Links are not resolved,
    // so a link and its target count as two sounds.
    if (!seen.insert(key).second) return;
    Item item;
    item.input = sound.string();
    // The ending is added, not exchanged, so x.wav and x.flac in one folder get x.wav.mat and
    // x.flac.mat and do not collide.
    item.output = (fs::path(dir) / relative).string() + ".mat";
    const auto [it, fresh] = taken.emplace(item.output, item.input);
    // emplace leaves the first owner in place. Given a/x.wav and b/x.wav as files, both want
    // x.wav.mat; the second stays in the list with its problem, so that it appears in the records.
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
      for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Not into the temporaries of a run, nor into hidden folders.
        if (it->is_directory(ec) && (name[0] == '.' || name.find(files::kTemporaryMark) != std::string::npos)) {
          // Affects only the next increment, which the continue below goes on to.
          it.disable_recursion_pending();
          continue;
        }
        if (it->is_regular_file(ec) && isSoundName(name)) found.push_back(it->path());
      }
      // Sounds found before the error are still added after this item.
      if (ec) problem(input, "cannot read the folder: " + ec.message());
      // Directory order is arbitrary; sorting makes the order of items, and so which of two
      // colliding sounds wins, the same on every run.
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
        // Trimming the carriage return lets lists with Windows line ends work. Blank and comment
        // lines are skipped but still counted, so the number in a message matches the file.
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        const fs::path entry(line);
        const fs::path sound = entry.is_absolute() ? entry : folder / entry;
        fs::path relative;
        // A list named without a folder has an empty parent path, for which "." stands. An entry
        // sub/x.wav keeps its folder in the output; ../y.wav lies outside and keeps only its name.
        if (!under(folder.empty() ? fs::path(".") : folder, sound, relative)) relative = sound.filename();
        if (!fs::is_regular_file(sound, ec))
          problem(sound.string(), "no such sound (line " + std::to_string(number) + " of " + input + ")");
        else
          add(sound, relative);
      }
    } else {
      // A file named outright is taken as a sound whatever its extension.
      add(path, path.filename());
    }
  }
  return items;
}

job::Options parseOptions(const std::vector<std::string>& words) {
  cli::Parser parser("batch", "");
  job::SharedOptions shared("batch");
  shared.declare(parser);
  std::vector<std::string> arguments;
  parser.parse(words, arguments);
  if (!arguments.empty()) throw cli::UsageError("batch: unexpected argument '" + arguments.front() + "'");
  return shared.finish(parser);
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
  // Comes before the test for an existing output: an item that collides with another would
  // otherwise pass as skipped once the other's file is there.
  if (!item.problem.empty()) return finish("failed", item.problem);
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link under the output's name counts
  // as existing and is left alone.
  if (fs::exists(fs::symlink_status(item.output, ec))) {
    // Only a complete file carries the output's name.
    record.fs = scalar(item.output, "fs");
    record.duration = scalar(item.output, "duration");
    record.level = scalar(item.output, "level");
    return finish("skipped", "");
  }
  try {
    const fs::path output(item.output);
    fs::create_directories(output.parent_path(), ec);
    if (ec) throw std::runtime_error("cannot make the folder " + output.parent_path().string() + ": " + ec.message());
    // Must come before the writer is made, whose own temporary would match the same pattern.
    removeLeftovers(item.output);
    matfile::StreamWriter mat(item.output);
    job::Hooks hooks;
    if (between) hooks.between = [&](std::size_t, std::size_t) { between(); };
    const job::Summary summary = job::run(item.input, options, &mat, hooks);
    record.fs = summary.fs;
    record.duration = summary.duration;
    record.calibration = summary.calibration;
    record.level = summary.level;
    // The last chance to stop: once commit has run, the output is in place.
    if (between) between();
    mat.commit();
    // Warnings go into the record's error text although the status is done, so success is to be
    // judged by the status, not by an empty error.
    std::string warnings;
    for (const auto& w : summary.warnings) warnings += (warnings.empty() ? "" : "; ") + w;
    for (chain::Output o : summary.notFinite)
      warnings += (warnings.empty() ? "" : "; ") + std::string("the ") + chain::name(o) + " output holds NaN or infinite values";
    return finish("done", warnings);
  } catch (const files::Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    return finish("failed", e.what());
  }
}

std::string manifestFile(const std::string& dir) { return (fs::path(dir) / "manifest.jsonl").string(); }

void writeManifest(const std::string& dir, const std::vector<Record>& records) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string file = manifestFile(dir);
  // Beside it under a name of its own, then renamed: written even as the run stops.
  std::string temp = file + files::kTemporaryMark + "XXXXXX";
  // mkostemp fills in the X's and creates the file, which reserves a unique name. The descriptor
  // is not needed further, as the stream opens the file again by name.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw files::Error("cannot write " + file + ": " + std::strerror(errno));
  ::close(fd);
  std::ofstream out(temp, std::ios::trunc);
  for (const Record& r : records) {
    // A duration of -1 marks a sound that was never measured, whose level would be a meaningless
    // default; both are then written as null.
    const bool known = r.duration >= 0;
    out << "{\"input\": " << json(r.input) << ", \"output\": " << json(r.output) << ", \"status\": " << json(r.status)
        << ", \"error\": " << json(r.error) << ", \"duration\": " << (known ? json(r.duration) : "null")
        << ", \"fs\": " << (r.fs >= 0 ? json(r.fs) : "null") << ", \"calibration\": " << json(r.calibration)
        << ", \"level\": " << (known ? json(r.level) : "null") << ", \"seconds\": " << json(std::round(r.seconds * 1000) / 1000) << "}\n";
  }
  // Closed before the test because buffered data may fail to reach the disk only now. If it does,
  // the rename is not tried and the old manifest stays.
  out.close();
  if (!out || std::rename(temp.c_str(), file.c_str()) != 0) {
    // Saved first, since unlink may change errno.
    const std::string why = std::strerror(errno);
    ::unlink(temp.c_str());
    throw files::Error("cannot write " + file + ": " + why);
  }
}

}  // namespace corti::batch
