#include "io/outputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include "io/durable.h"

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
// takes its ordinary course now, unless `done`: the outputs it would have stopped are in
// place, and it came too late to stop anything.
void releaseSignals(bool done = false) {
  std::lock_guard<std::mutex> lock(holding);
  if (--active) return;
  for (std::size_t k = 0; k < std::size(kSignals); ++k)
    if (installed[k]) ::sigaction(kSignals[k], &previous[k], nullptr);
  const int signal = pending.exchange(0);
  if (signal && !delivered && !done) ::raise(signal);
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
    if (nameOf(path).empty())
      throw Error("cannot write " + given + ": it links to " + path + ", not a file name");
  }
}

bool isTemporaryName(const std::string& name) {
  const std::size_t mark = name.rfind(kTemporaryMark);
  if (mark == std::string::npos || mark == 0 || name.size() - mark - std::strlen(kTemporaryMark) != 6)
    return false;
  return std::all_of(name.end() - 6, name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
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

// Waits for the lock on an open file, seeing the signals while it waits.
void lock(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return;  // a folder that cannot be locked is written unlocked
    SignalHold::check();
  }
}

// An open file descriptor, closed when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
};

// --- The journal of a commit ---
//
// Before the first rename, every private folder of a commit holds a file "journal" that
// names, for each output, its destination, its temporary, the name its earlier file is
// kept under while the outputs go into place, and what the new file is (device, inode,
// size, time of its last change); and every private folder of the commit. It goes once
// the outputs are in place. A run that finds the journal in a private folder left by a
// killed run finishes that commit when every temporary had gone into place, and otherwise
// puts every earlier file back and takes out every new one; the journal is gone from all
// the folders before any other run can commit into them. Every name in it is absolute;
// fields end in a NUL byte, as no name holds one.

constexpr const char* kJournal = "journal";
constexpr const char* kJournalHeader = "corti commit journal 1";

struct FileIdentity {
  std::uint64_t dev = 0, ino = 0, size = 0, seconds = 0, nanoseconds = 0;
};

FileIdentity identityOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_mtim.tv_sec),
          static_cast<std::uint64_t>(st.st_mtim.tv_nsec)};
}

bool operator==(const FileIdentity& a, const FileIdentity& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.seconds == b.seconds &&
         a.nanoseconds == b.nanoseconds;
}

struct Journal {
  struct Entry {
    std::string destination, temporary, previous;
    FileIdentity placed;  // the new file
  };
  std::vector<Entry> entries;
  std::vector<std::string> folders;  // the private folders that hold it
};

std::string encode(const Journal& j) {
  std::string out;
  auto field = [&](const std::string& text) { out += text, out += '\0'; };
  auto number = [&](std::uint64_t n) { field(std::to_string(n)); };
  field(kJournalHeader);
  number(j.entries.size());
  for (const Journal::Entry& e : j.entries) {
    field(e.destination), field(e.temporary), field(e.previous);
    for (std::uint64_t n :
         {e.placed.dev, e.placed.ino, e.placed.size, e.placed.seconds, e.placed.nanoseconds})
      number(n);
  }
  number(j.folders.size());
  for (const std::string& folder : j.folders) field(folder);
  field("end");
  return out;
}

// False for anything but a whole journal.
bool decode(const std::string& text, Journal& j) {
  std::size_t at = 0;
  auto field = [&](std::string& out) {
    const std::size_t end = text.find('\0', at);
    if (end == std::string::npos) return false;
    out = text.substr(at, end - at);
    at = end + 1;
    return true;
  };
  auto number = [&](std::uint64_t& n) {
    std::string t;
    if (!field(t) || t.empty() || t.size() > 20 ||
        !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    errno = 0;
    n = std::strtoull(t.c_str(), nullptr, 10);
    return errno == 0;
  };
  std::string t;
  std::uint64_t count = 0;
  if (!field(t) || t != kJournalHeader || !number(count) || count > text.size()) return false;
  j.entries.resize(count);
  for (Journal::Entry& e : j.entries) {
    FileIdentity& p = e.placed;
    if (!field(e.destination) || !field(e.temporary) || !field(e.previous) || !number(p.dev) ||
        !number(p.ino) || !number(p.size) || !number(p.seconds) || !number(p.nanoseconds))
      return false;
  }
  if (!number(count) || count > text.size()) return false;
  j.folders.resize(count);
  for (std::string& folder : j.folders)
    if (!field(folder)) return false;
  return field(t) && t == "end" && at == text.size();
}

// The journal, whole and on the disk, in each of its folders.
void writeJournal(const Journal& j) {
  const std::string text = encode(j);
  for (const std::string& folder : j.folders) {
    const std::string next = join(folder, std::string(kJournal) + ".new"), file = join(folder, kJournal);
    {
      const Fd fd(::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd.fd < 0) throw Error("cannot write " + next + ": " + std::strerror(errno));
      for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd.fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Error("cannot write " + next + ": " + std::strerror(n < 0 ? errno : EIO));
        done += static_cast<std::size_t>(n);
      }
      syncFd(fd.fd, next);
    }
    if (::rename(next.c_str(), file.c_str()) != 0)
      throw Error("cannot write " + file + ": " + std::strerror(errno));
    syncFolder(folder);
  }
}

// The journal in the open private folder `fd`, when there is a whole one.
bool readJournal(int fd, Journal& j) {
  const Fd file(::openat(fd, kJournal, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.fd < 0) return false;
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(file.fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return decode(text, j);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Every output in place: nothing is left to put back, only to clean.
bool complete(const Journal& j) {
  return std::none_of(j.entries.begin(), j.entries.end(),
                      [](const Journal::Entry& e) { return exists(e.temporary); });
}

// Back to how it was before the commit: each new file in place taken out, each earlier
// one put back. Only the commit's own files are touched, so that it may be done again,
// however far it got before.
void rollBack(const Journal& j, const std::function<void(const char*)>& step) {
  for (const Journal::Entry& e : j.entries) {
    struct stat st {};
    const bool present = ::lstat(e.destination.c_str(), &st) == 0;
    const bool placed = present && identityOf(st) == e.placed;
    if (exists(e.previous) && (!present || placed)) {
      if (::rename(e.previous.c_str(), e.destination.c_str()) != 0) continue;
    } else if (placed) {
      if (::unlink(e.destination.c_str()) != 0) continue;
    } else {
      continue;
    }
    if (step) step("restored");
  }
}

// The folders of the destinations of `j`, open, each once, in one order for every run
// (that of their device and inode), and locked.
std::vector<Fd> lockFolders(const std::vector<std::string>& folders) {
  std::map<std::pair<dev_t, ino_t>, Fd> byIdentity;
  for (const std::string& folder : folders) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0)
      throw Error("cannot write to " + folder + ": " + std::strerror(errno));
    byIdentity.emplace(std::pair<dev_t, ino_t>{st.st_dev, st.st_ino}, std::move(fd));
  }
  std::vector<Fd> locked;
  for (auto& [identity, fd] : byIdentity) {
    lock(fd.fd);
    locked.push_back(std::move(fd));
  }
  return locked;
}

void syncFolders(const std::vector<std::string>& folders) {
  for (const std::string& folder : std::set<std::string>(folders.begin(), folders.end())) syncFolder(folder);
}

std::vector<std::string> destinationFolders(const Journal& j) {
  std::vector<std::string> folders;
  for (const Journal::Entry& e : j.entries) folders.push_back(folderOf(e.destination));
  return folders;
}

void removeJournal(const Journal& j) {
  for (const std::string& folder : j.folders) ::unlink(join(folder, kJournal).c_str());
}

// The commit that a killed run left in the private folder `fd` (locked), finished or
// undone. False when the folder holds what cannot be read as a journal: it is kept.
bool recover(int fd, const std::function<void(const char*)>& step) {
  Journal j;
  if (!readJournal(fd, j)) return ::faccessat(fd, kJournal, F_OK, AT_SYMLINK_NOFOLLOW) != 0;
  std::vector<std::string> folders;
  for (const std::string& folder : destinationFolders(j))
    if (exists(folder)) folders.push_back(folder);
  const std::vector<Fd> locked = lockFolders(folders);
  // Another run may have seen to it while this one waited.
  Journal now;
  if (!readJournal(fd, now)) return true;
  if (!complete(now)) {
    rollBack(now, step);
    syncFolders(folders);
  }
  // The run's other private folders removed (their journal only, when another run is
  // seeing to one), then this one's journal: done again, it changes nothing.
  struct stat mine {};
  ::fstat(fd, &mine);
  for (const std::string& folder : now.folders) {
    const Fd other(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (other.fd < 0 || ::fstat(other.fd, &st) != 0 || (st.st_dev == mine.st_dev && st.st_ino == mine.st_ino))
      continue;
    const Fd parent(::open(folderOf(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (st.st_uid == ::geteuid() && parent.fd >= 0 && ::flock(other.fd, LOCK_EX | LOCK_NB) == 0)
      removeFolder(parent.fd, nameOf(folder), other.fd);
    else
      ::unlinkat(other.fd, kJournal, 0);
  }
  ::unlinkat(fd, kJournal, 0);
  if (step) step("recovered");
  return true;
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::string cwd(PATH_MAX, '\0');
  if (!::getcwd(cwd.data(), cwd.size())) throw Error("cannot write " + path + ": " + std::strerror(errno));
  cwd.resize(std::strlen(cwd.c_str()));
  return join(cwd, path);
}

// The private folders in `folder` left by runs that no longer hold their lock: their
// commits finished or undone, and removed.
void removeStale(const std::string& folder, const std::function<void(const char*)>& step) {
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
    struct stat held {
    }, now{};
    if (::fstat(fd, &held) == 0 && held.st_uid == ::geteuid() && (held.st_mode & 0777) == 0700 &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(parent, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == held.st_ino &&
        now.st_dev == held.st_dev) {
      bool gone = false;
      try {
        gone = recover(fd, step);
      } catch (...) {
        ::close(fd);
        ::close(parent);
        throw;
      }
      if (gone) removeFolder(parent, name, fd);
    }
    ::close(fd);
  }
  ::close(parent);
}

}  // namespace

std::string destinationOf(const std::string& file) { return resolve(file); }

Interrupted::Interrupted(int signal)
    : std::runtime_error("stopped by " + signalName(signal) + "; nothing was put in place"),
      signal_(signal) {}

// A folder that outputs go to, and the private folder in it, locked while the run lives.
struct Outputs::Place {
  std::string folder;
  std::string temporary;
  int fd = -1;
};

Outputs::Outputs(const std::vector<std::string>& files, bool makeFolders,
                 std::function<void(const char*)> step)
    : step_(std::move(step)) {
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
        outputs_.push_back({files[k], resolved[k],
                            join(places_[known->second].temporary, nameOf(resolved[k])), known->second});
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
          throw Error("cannot write to " + folder + ": " + p +
                      " is a symbolic link to something that does not exist");
        if (!makeFolders || resolved[k] != files[k])
          throw Error("cannot write " + files[k] + ": " + (p == folder ? "its folder " : "") + p +
                      " does not exist");
        missing.push_back(p);
        if (p == "." || p == "/") break;
      }
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) == 0)
          madeFolders_.push_back(*it);
        else if (errno != EEXIST)
          throw Error("cannot write to " + folder + ": " + std::strerror(errno));
      }
      removeStale(folder, step_);
      Place place{folder, {}, -1};
      const std::string name = nameOf(resolved[k]);
      for (int attempt = 0; place.fd < 0; ++attempt) {
        std::string pattern = join(folder, name.substr(0, 200) + kTemporaryMark + "XXXXXX");
        if (!::mkdtemp(pattern.data()))
          throw Error("cannot create " + join(folder, name) + ": " + std::strerror(errno));
        const int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Another run's cleaning may take a folder made a moment ago for a stale one: the
        // folder counts as this run's once it is locked and still there.
        struct stat held {
        }, now{};
        if (fd >= 0 && ::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &held) == 0 &&
            ::lstat(pattern.c_str(), &now) == 0 && held.st_ino == now.st_ino && held.st_dev == now.st_dev) {
          place.fd = fd;
          place.temporary = pattern;
        } else {
          if (fd >= 0) ::close(fd);
          if (attempt == 100)
            throw Error("cannot create " + join(folder, name) + ": its temporary folder keeps vanishing");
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
    removeFolder(parent >= 0 ? parent : AT_FDCWD, parent >= 0 ? nameOf(place.temporary) : place.temporary,
                 place.fd);
    if (parent >= 0) ::close(parent);
    ::close(place.fd);
    place.fd = -1;
  }
  if (!committed_)
    for (auto it = madeFolders_.rbegin(); it != madeFolders_.rend(); ++it) ::rmdir(it->c_str());
  madeFolders_.clear();
  places_.clear();
  if (holding_) releaseSignals(committed_);
  holding_ = false;
}

const std::string& Outputs::temporary(std::size_t k) const { return outputs_.at(k).temporary; }

const std::string& Outputs::destination(std::size_t k) const { return outputs_.at(k).destination; }

void Outputs::checkInterrupted() { SignalHold::check(); }

SignalHold::SignalHold() { holdSignals(); }

SignalHold::~SignalHold() { releaseSignals(); }

int SignalHold::pending() { return files::pending.load(); }

std::string signalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal);
  }
}

void SignalHold::check() {
  const int signal = files::pending.load();
  if (!signal) return;
  delivered = true;
  throw Interrupted(signal);
}

void Outputs::commit() {
  if (committed_) throw Error("the outputs are already in place");
  checkInterrupted();
  // Every temporary written, and on the disk before its name goes anywhere (before the
  // lock, as it can take a while).
  for (const Output& o : outputs_) {
    struct stat st {};
    if (::lstat(o.temporary.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      throw Error("cannot write " + o.given + ": it was not written");
    syncFile(o.temporary);
  }
  std::vector<std::string> folders;
  for (const Place& place : places_) folders.push_back(place.folder);
  const std::vector<Fd> locked = lockFolders(folders);

  // What is there now: each destination still where it was found.
  Journal journal;
  for (const Place& place : places_) journal.folders.push_back(absolute(place.temporary));
  for (const Output& o : outputs_) {
    if (resolve(o.given) != o.destination)
      throw Error("cannot write " + o.given + ": it changed while corti ran");
    struct stat st {};
    if (::lstat(o.temporary.c_str(), &st) != 0)
      throw Error("cannot write " + o.given + ": it was not written");
    const std::string temporary = absolute(o.temporary);
    journal.entries.push_back({absolute(o.destination), temporary, temporary + ".previous", identityOf(st)});
  }
  auto step = [&](const char* what) {
    if (step_) step_(what);
  };
  writeJournal(journal);
  step("journal");
  // Back to how it was, and said why.
  auto fail = [&](const std::string& message) {
    rollBack(journal, {});
    try {
      syncFolders(folders);
    } catch (const Error&) {
    }
    removeJournal(journal);
    throw Error(message);
  };

  // An earlier file is kept beside the new one (a second link to it, or moved there when
  // the folder cannot link) until every output is in place.
  for (std::size_t k = 0; k < outputs_.size(); ++k) {
    const Journal::Entry& e = journal.entries[k];
    if (::link(e.destination.c_str(), e.previous.c_str()) != 0 && errno != ENOENT &&
        ::rename(e.destination.c_str(), e.previous.c_str()) != 0)
      fail("cannot write " + outputs_[k].given + ": " + std::strerror(errno));
    step("kept");
  }
  try {
    syncFolders(journal.folders);
    syncFolders(folders);
  } catch (const Error& e) {
    fail(e.what());
  }
  for (std::size_t k = 0; k < outputs_.size(); ++k) {
    const Journal::Entry& e = journal.entries[k];
    if (::rename(e.temporary.c_str(), e.destination.c_str()) != 0)
      fail("cannot write " + outputs_[k].given + ": " + std::strerror(errno));
    step("placed");
  }
  // Every output in place: from here a killed run's commit is finished, not undone.
  try {
    syncFolders(folders);
    syncFolders(journal.folders);
  } catch (const Error& e) {
    fail(e.what());
  }
  committed_ = true;
  step("synced");
  removeJournal(journal);
  step("committed");
  for (const Journal::Entry& e : journal.entries) ::unlink(e.previous.c_str());
  step("cleaned");
}

}  // namespace corti::files
