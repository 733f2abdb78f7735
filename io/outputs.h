// The files a command writes, put into place together: every one of them, or none.
//
// Each output is first written into a private folder (mode 0700, NAME.corti-tmp-XXXXXX,
// made under a name no one can guess) in the folder where it goes, so that no one else
// can plant a file or a link where corti writes. commit() takes a lock on that folder
// (flock), so that two runs into one folder put their outputs in place one after the
// other, and moves them into place; when one of them cannot be put in place, those
// already moved are put back as they were. A run that fails, or is stopped by SIGINT,
// SIGTERM or SIGHUP, removes its private folder and the folders it made. A private folder
// left by a run that was killed outright (SIGKILL, out of memory) keeps its temporary
// name, and the next run into that folder removes it: a live run holds a lock on its own.
//
// A reader sees the earlier outputs or the new ones, never some of each, even after a
// kill or a crash of the machine. Each temporary is on the disk (fsync) before it is
// renamed, and each folder after. Before the first rename, commit() writes a journal into
// every private folder of the run (which outputs, where each earlier file is kept, what
// each new file is) and syncs it; it goes once every output is in place. The next run
// into any of those folders that finds a killed run's journal finishes that commit when
// every output had gone into place, and otherwise puts every earlier file back and takes
// the new ones out, before it removes the folder.
//
// The signals and commit(): a signal that arrives before commit() begins moving files
// stops it (Interrupted, nothing put in place); one that arrives while the outputs go into
// place, or after, no longer stops anything: the outputs it would have stopped are there,
// so the run is done and should say so (SignalHold::pending() tells which signal came).
// Such a signal is dropped when this is destroyed, and the run ends as a successful one,
// unless a SignalHold is still held around it: that one still sees it, for a larger run
// (many outputs) that it should stop.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corti::files {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A run stopped by SIGINT, SIGTERM or SIGHUP while it was writing its outputs.
class Interrupted : public std::runtime_error {
 public:
  explicit Interrupted(int signal);
  Interrupted(int signal, const std::string& what) : std::runtime_error(what), signal_(signal) {}
  int signal() const { return signal_; }

 private:
  int signal_;
};

class Outputs {
 public:
  // The outputs `files`. Each is refused now, with an Error naming it, when it is a folder,
  // a device, a FIFO or a socket; a symbolic link is followed, and its target is what gets
  // replaced (made, when it does not exist). With makeFolders the folders missing on the
  // way to them are made. From here until this is destroyed, SIGINT, SIGTERM and SIGHUP
  // (those not ignored) are held for checkInterrupted(). A killed run's commit into one
  // of the folders is finished or undone first. `step`, for tests, is called after each
  // change on the disk that commit() and that recovery make, with its name.
  explicit Outputs(const std::vector<std::string>& files, bool makeFolders = false,
                   std::function<void(const char* step)> step = {});
  ~Outputs();
  Outputs(const Outputs&) = delete;
  Outputs& operator=(const Outputs&) = delete;

  // Where output k is written before commit(): a name in the private folder that does
  // not exist yet.
  const std::string& temporary(std::size_t k) const;
  // Where output k goes: its name as given, or the target of its link.
  const std::string& destination(std::size_t k) const;

  // Throws Interrupted when one of the signals has arrived.
  void checkInterrupted();

  // Puts every output into place, each over what was there; every temporary must have been
  // written. Throws Error, with everything as it was before, when one cannot be, and
  // Interrupted when a signal came before it began.
  void commit();

 private:
  struct Place;
  struct Output {
    std::string given, destination, temporary;
    std::size_t place;
  };
  std::vector<Place> places_;
  std::vector<Output> outputs_;
  // The private folders removed, the folders made removed unless committed, the signals
  // released.
  void release();

  std::vector<std::string> madeFolders_;  // deepest last
  bool committed_ = false;
  bool holding_ = false;  // the signals are held
  std::function<void(const char*)> step_;
};

// SIGINT, SIGTERM and SIGHUP (those not ignored) held while one lives, for a run that
// looks for them itself, from any of its threads; Outputs holds them the same way. When
// the last one goes, a signal that arrived but was never thrown takes its course.
class SignalHold {
 public:
  SignalHold();
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;
  // The signal that arrived, or 0.
  static int pending();
  // Throws Interrupted when one has arrived.
  static void check();
};

// "SIGINT", "SIGTERM", "SIGHUP" or "signal N".
std::string signalName(int signal);

// Where an output named `file` goes: itself, or the target of its links. Throws Error, as
// Outputs would, when that is not a regular file or nothing yet.
std::string destinationOf(const std::string& file);

// The file name suffix of a private folder, before its six random characters.
inline constexpr const char* kTemporaryMark = ".corti-tmp-";

}  // namespace corti::files
