#include "io/durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace corti::files {

void syncFd(int fd, const std::string& what) {
  int result;
  while ((result = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  // EINVAL, ENOTSUP: a file system that keeps nothing to sync (it cannot, by its kind).
  if (result != 0 && errno != EINVAL && errno != ENOTSUP && errno != EROFS)
    throw Error("cannot write " + what + " to the disk: " + std::strerror(errno));
}

namespace {

void syncOpened(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) throw Error("cannot write " + path + " to the disk: " + std::strerror(errno));
  try {
    syncFd(fd, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

}  // namespace

void syncFile(const std::string& path) { syncOpened(path, O_RDONLY); }

void syncFolder(const std::string& folder) {
  syncOpened(folder.empty() ? "." : folder, O_RDONLY | O_DIRECTORY);
}

mode_t newFileMode() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Umask:", 0) == 0)
      return 0666 & ~static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace corti::files
