/*
 * Both open functions share one helper that checks the descriptor it got rather than the path, so
 * renaming or replacing the name afterwards cannot change what was checked.
 */
#include "own_fifo.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

int OpenCheckedFifo(const std::string& path, int flags, bool (*accept)(const struct stat&)) {
  // With O_NONBLOCK, a write-only open of a FIFO that has no reader fails at once with ENXIO
  // instead of waiting.
  int fd = open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat info;
  if (fstat(fd, &info) != 0 || !accept(info)) {
    close(fd);
    // Set after close, which may change errno itself.
    errno = EPERM;
    return -1;
  }
  return fd;
}

}  // namespace

bool IsOwnFifo(const struct stat& info) {
  return S_ISFIFO(info.st_mode) && info.st_uid == geteuid();
}

// Mode 0600 passes; 0620 fails on the group's write bit.
bool IsPrivateFifo(const struct stat& info) {
  return IsOwnFifo(info) && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

void UnlinkIfOwnFifo(const std::string& path) {
  struct stat info;
  if (!path.empty() && lstat(path.c_str(), &info) == 0 && IsOwnFifo(info)) unlink(path.c_str());
}

int OpenOwnFifoAt(const std::string& path, int flags) {
  return OpenCheckedFifo(path, flags, IsOwnFifo);
}

int OpenPrivateFifoAt(const std::string& path, int flags) {
  return OpenCheckedFifo(path, flags, IsPrivateFifo);
}
