#include "tools/corti/outputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <atomic>
#include <map>
#include <mutex>

namespace corti::files {
namespace {

// --- The signals that stop a run ---

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Seen by every thread of a run; lock-free, so that the handler may set it.
std::atomic<int> pending{0};
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<bool> delivered{false};
int active = 0;
std::mutex holding;  // over active, and the handlers' installation
struct sigaction previous[sizeof kSignals / sizeof kSignals[0]];
bool installed[sizeof kSignals / sizeof kSignals[0]];

extern "C" void hold(int signal) {
  int none = 0;
  pending.compare_exchange_strong(none, signal);
}

void holdSignals() {
  std::lock_guard<std::mutex> lock(holding);
  if (active++) return;
  pending = 0;
  delivered = false;
  for (std::size_t k = 0; k < std::size(kSignals); ++k) {
    struct sigaction now {};
    installed[k] = ::sigaction(kSignals[k], nullptr, &previous[k]) == 0 && previous[k].sa_handler != SIG_IGN;
    if (!installed[k]) continue;
    // No SA_RESTART: a wait for a lock ends at once, so that the signal is seen.
    now.sa_handler = hold;
    sigemptyset(&now.sa_mask);
    ::sigaction(kSignals[k], &now, nullptr);
  }
}

// The handlers as they were; a signal that arrived but was never turned into Interrupted
// (it came as the outputs were put in place) takes its ordinary course now.
void releaseSignals() {
  std::lock_guard<std::mutex> lock(holding);
  if (--active) return;
  for (std::size_t k = 0; k < std::size(kSignals); ++k)
    if (installed[k]) ::sigaction(kSignals[k], &previous[k], nullptr);
  const int signal = pending.exchange(0);
  if (signal && !delivered) ::raise(signal);
}

std::string signalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(signal);
  }
}

// --- Paths ---

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

const char* whatIs(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Where `given` leads: itself, or the target of its chain of links. Throws unless that is
// a regular file or nothing yet.
std::string resolve(const std::string& given) {
  std::string path = given;
  const std::string name = nameOf(path);
  if (name.empty() || name == "." || name == "..") throw Error("cannot write " + given + ": not a file name");
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      // Nothing there yet; a folder on the way that is missing or is not one is told
      // when the folders are made.
      if (errno == ENOENT || errno == ENOTDIR) return path;
      throw Error("cannot write " + given + ": " + std::strerror(errno));
    }
    if (S_ISREG(st.st_mode)) return path;
    if (!S_ISLNK(st.st_mode)) {
      throw Error("cannot write " + given + ": " + (path == given ? "it is " : "it links to " + path + ", ") +
                  whatIs(st.st_mode) + "; corti replaces only regular files");
    }
    if (links == 40) throw Error("cannot write " + given + ": " + std::strerror(ELOOP));
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) throw Error("cannot write " + given + ": " + std::strerror(errno));
    target.resize(static_cast<std::size_t>(n));
    path = target[0] == '/' ? target : join(folderOf(path), target);
    if (nameOf(path).empty()) throw Error("cannot write " + given + ": it links to " + path + ", not a file name");
  }
}

bool isTemporaryName(const std::string& name) {
  const std::size_t mark = name.rfind(kTemporaryMark);
  if (mark == std::string::npos || mark == 0 || name.size() - mark - std::strlen(kTemporaryMark) != 6) return false;
  return std::all_of(name.end() - 6, name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Removes every entry of the open folder `fd` that is not a folder, then the folder
// `name` of `parent`.
void removeFolder(int parent, const std::string& name, int fd) {
  const int scan = ::dup(fd);
  if (scan >= 0) {
    if (DIR* d = ::fdopendir(scan)) {
      while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) ::unlinkat(fd, e->d_name, 0);
      ::closedir(d);
    } else {
      ::close(scan);
    }
  }
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// The private folders in `folder` left by runs that no longer hold their lock: removed.
void removeStale(const std::string& folder) {
  const int parent = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return;
  const int scan = ::dup(parent);
  DIR* d = scan >= 0 ? ::fdopendir(scan) : nullptr;
  if (!d) {
    if (scan >= 0) ::close(scan);
    ::close(parent);
    return;
  }
  std::vector<std::string> candidates;
  while (const dirent* e = ::readdir(d))
    if (isTemporaryName(e->d_name)) candidates.push_back(e->d_name);
  ::closedir(d);
  for (const std::string& name : candidates) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {}, now {};
    if (::fstat(fd, &held) == 0 && held.st_uid == ::geteuid() && (held.st_mode & 0777) == 0700 &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstatat(parent, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_ino == held.st_ino && now.st_dev == held.st_dev)
      removeFolder(parent, name, fd);
    ::close(fd);
  }
  ::close(parent);
}

// Waits for the lock on an open file, seeing the signals while it waits.
void lock(int fd, Outputs& outputs) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return;  // a folder that cannot be locked is written unlocked
    outputs.checkInterrupted();
  }
}

}  // namespace

std::string destinationOf(const std::string& file) { return resolve(file); }

Interrupted::Interrupted(int signal)
    : std::runtime_error("stopped by " + signalName(signal) + "; nothing was put in place"), signal_(signal) {}

// A folder that outputs go to, and the private folder in it, locked while the run lives.
struct Outputs::Place {
  std::string folder;
  std::string temporary;
  int fd = -1;
};

Outputs::Outputs(const std::vector<std::string>& files, bool makeFolders) {
  // Every destination is checked, and every folder made, before anything is written.
  std::vector<std::string> resolved;
  for (const std::string& file : files) resolved.push_back(resolve(file));
  holdSignals();
  holding_ = true;
  try {
    // Folders known by what they are, not by how they are named (a/../b is b).
    std::map<std::pair<dev_t, ino_t>, std::size_t> byFolder;
    auto identity = [](const std::string& folder) {
      struct stat st {};
      if (::stat(folder.c_str(), &st) != 0) return std::pair<dev_t, ino_t>{0, 0};
      return std::pair<dev_t, ino_t>{st.st_dev, st.st_ino};
    };
    for (std::size_t k = 0; k < files.size(); ++k) {
      const std::string folder = folderOf(resolved[k]);
      const auto known = byFolder.find(identity(folder));
      if (known != byFolder.end() && known->first.second != 0) {
        outputs_.push_back({files[k], resolved[k], join(places_[known->second].temporary, nameOf(resolved[k])), known->second});
        continue;
      }
      // The folders on the way: those missing are made when asked for (and only those
      // this run made are ever removed); a link on the way must lead to a folder.
      std::vector<std::string> missing;
      for (std::string p = folder;; p = folderOf(p)) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
          if (!S_ISDIR(st.st_mode)) throw Error("cannot write to " + folder + ": " + p + " is not a folder");
          break;
        }
        if (errno != ENOENT) throw Error("cannot write to " + folder + ": " + std::strerror(errno));
        if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
          throw Error("cannot write to " + folder + ": " + p + " is a symbolic link to something that does not exist");
        if (!makeFolders || resolved[k] != files[k])
          throw Error("cannot write " + files[k] + ": " + (p == folder ? "its folder " : "") + p + " does not exist");
        missing.push_back(p);
        if (p == "." || p == "/") break;
      }
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) == 0)
          madeFolders_.push_back(*it);
        else if (errno != EEXIST)
          throw Error("cannot write to " + folder + ": " + std::strerror(errno));
      }
      removeStale(folder);
      Place place{folder, {}, -1};
      const std::string name = nameOf(resolved[k]);
      for (int attempt = 0; place.fd < 0; ++attempt) {
        std::string pattern = join(folder, name.substr(0, 200) + kTemporaryMark + "XXXXXX");
        if (!::mkdtemp(pattern.data())) throw Error("cannot create " + join(folder, name) + ": " + std::strerror(errno));
        const int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Another run's cleaning may take a folder made a moment ago for a stale one: the
        // folder counts as this run's once it is locked and still there.
        struct stat held {}, now {};
        if (fd >= 0 && ::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &held) == 0 && ::lstat(pattern.c_str(), &now) == 0 &&
            held.st_ino == now.st_ino && held.st_dev == now.st_dev) {
          place.fd = fd;
          place.temporary = pattern;
        } else {
          if (fd >= 0) ::close(fd);
          if (attempt == 100) throw Error("cannot create " + join(folder, name) + ": its temporary folder keeps vanishing");
        }
      }
      byFolder[identity(folder)] = places_.size();
      places_.push_back(place);
      outputs_.push_back({files[k], resolved[k], join(place.temporary, name), places_.size() - 1});
    }
  } catch (...) {
    release();
    throw;
  }
}

Outputs::~Outputs() { release(); }

void Outputs::release() {
  for (Place& place : places_) {
    if (place.fd < 0) continue;
    const int parent = ::open(place.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    removeFolder(parent >= 0 ? parent : AT_FDCWD, parent >= 0 ? nameOf(place.temporary) : place.temporary, place.fd);
    if (parent >= 0) ::close(parent);
    ::close(place.fd);
    place.fd = -1;
  }
  if (!committed_)
    for (auto it = madeFolders_.rbegin(); it != madeFolders_.rend(); ++it) ::rmdir(it->c_str());
  madeFolders_.clear();
  places_.clear();
  if (holding_) releaseSignals();
  holding_ = false;
}

const std::string& Outputs::temporary(std::size_t k) const { return outputs_.at(k).temporary; }

const std::string& Outputs::destination(std::size_t k) const { return outputs_.at(k).destination; }

void Outputs::checkInterrupted() { SignalHold::check(); }

SignalHold::SignalHold() { holdSignals(); }

SignalHold::~SignalHold() { releaseSignals(); }

int SignalHold::pending() { return files::pending.load(); }

void SignalHold::check() {
  const int signal = files::pending.load();
  if (!signal) return;
  delivered = true;
  throw Interrupted(signal);
}

void Outputs::commit() {
  if (committed_) throw Error("the outputs are already in place");
  checkInterrupted();
  // Each folder's lock, in one order for every run.
  std::vector<int> locks;
  struct Unlock {
    std::vector<int>& fds;
    ~Unlock() {
      for (int fd : fds) ::close(fd);
    }
  } unlock{locks};
  std::map<std::pair<dev_t, ino_t>, int> byIdentity;
  for (const Place& place : places_) {
    const int fd = ::open(place.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) throw Error("cannot write to " + place.folder + ": " + std::strerror(errno));
    locks.push_back(fd);
    byIdentity.emplace(std::pair<dev_t, ino_t>{st.st_dev, st.st_ino}, fd);
  }
  for (const auto& [folder, fd] : byIdentity) lock(fd, *this);

  // What is there now: each destination still where it was found, a regular file or none.
  enum class Kept { none, linked, moved };
  struct Step {
    const Output* output;
    std::string previous;
    Kept kept = Kept::none;
    bool placed = false;
  };
  std::vector<Step> steps;
  for (const Output& o : outputs_) {
    struct stat st {};
    if (::lstat(o.temporary.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      throw Error("cannot write " + o.given + ": it was not written");
    if (resolve(o.given) != o.destination) throw Error("cannot write " + o.given + ": it changed while corti ran");
    steps.push_back({&o, o.temporary + ".previous"});
  }
  // Back to how it was: every output placed taken out, every earlier file put back.
  auto undo = [&] {
    for (Step& s : steps) {
      if (s.kept == Kept::moved || (s.kept == Kept::linked && s.placed))
        ::rename(s.previous.c_str(), s.output->destination.c_str());
      else if (s.kept == Kept::linked)
        ::unlink(s.previous.c_str());
      else if (s.placed)
        ::unlink(s.output->destination.c_str());
    }
  };
  for (Step& s : steps) {
    // An earlier file is kept beside the new one (a second link to it, or moved there when
    // the folder cannot link) until every output is in place.
    const char* destination = s.output->destination.c_str();
    if (::link(destination, s.previous.c_str()) == 0) {
      s.kept = Kept::linked;
    } else if (errno != ENOENT) {
      if (::rename(destination, s.previous.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        undo();
        throw Error("cannot write " + s.output->given + ": " + why);
      }
      s.kept = Kept::moved;
    }
  }
  for (Step& s : steps) {
    if (::rename(s.output->temporary.c_str(), s.output->destination.c_str()) != 0) {
      const std::string why = std::strerror(errno);
      undo();
      throw Error("cannot write " + s.output->given + ": " + why);
    }
    s.placed = true;
  }
  for (const Step& s : steps)
    if (s.kept != Kept::none) ::unlink(s.previous.c_str());
  committed_ = true;
}

}  // namespace corti::files
