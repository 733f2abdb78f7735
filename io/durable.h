// Files that stay written when the power goes: a file's data and a folder's names on the
// disk before anything counts on them. A file is synced before it is renamed into place,
// and its folder after, so that a crash leaves either the old name or the complete new
// file, never a name over data that was not written.
#pragma once

#include <sys/types.h>

#include <string>

#include "io/outputs.h"

namespace corti::files {

// The file `path`'s data and size on the disk. Throws Error, naming it, when it cannot be;
// a file system that keeps nothing to sync (EINVAL, EROFS) is no error.
void syncFile(const std::string& path);
// The same for an open file; `what` names it in the Error.
void syncFd(int fd, const std::string& what);
// The folder's entries (names made, renamed or removed in it) on the disk.
void syncFolder(const std::string& folder);

// The mode of a file made by open(..., 0666) under this process's umask, read without
// changing the umask (which another thread could see): for a file made some other way.
mode_t newFileMode();

}  // namespace corti::files
