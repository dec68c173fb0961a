#include "token_state.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "ipc_names.h"

namespace {

bool ParseHex(const std::string& text, CTokenState::Bytes* out) {
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    if (sscanf(text.c_str() + i, "%2x", &value) != 1 || !isxdigit(text[i]) ||
        !isxdigit(text[i + 1]))
      return false;
    out->push_back(static_cast<unsigned char>(value));
  }
  return true;
}

bool ValidName(const std::string& name) {
  return !name.empty() && name.find_first_of(" \t\r\n") == std::string::npos;
}

// A regular file or directory of this user's that nobody else may use.
bool UsersAlone(const struct stat& info) {
  return info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

// The message of a state file or directory that others may use.
std::string NotUsersAlone(const char* what, const std::string& path, const char* instead) {
  return std::string("refused ") + what + " " + path + ": " + DescribePath(path) +
         ", not this user's alone (others could read or replace the PINs and keys in the state "
         "file); " + instead;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A name for the new file that nobody can foretell: another user cannot
// have made it first, and the open fails rather than use one made since.
bool TemporaryName(const std::string& name, std::string* temporary) {
  unsigned char random[8];
  size_t filled = 0;
  while (filled < sizeof random) {
    const ssize_t n = getrandom(random + filled, sizeof random - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    filled += static_cast<size_t>(n);
  }
  static const char kDigits[] = "0123456789abcdef";
  *temporary = "." + name + ".";
  for (unsigned char b : random) {
    *temporary += kDigits[b >> 4];
    *temporary += kDigits[b & 15];
  }
  return true;
}

}  // namespace

int CTokenState::OpenDirectory() const {
  const int fd = open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno != ELOOP && errno != ENOTDIR) {
    error_ = "cannot open the state file's directory " + directory_ + ": " + strerror(errno);
    return -1;
  }
  struct stat info;
  if (fd >= 0 && fstat(fd, &info) == 0 && UsersAlone(info)) return fd;
  if (fd >= 0) close(fd);
  error_ = NotUsersAlone("the state file's directory", directory_,
                         "use a directory of this user's with mode 0700");
  return -1;
}

bool CTokenState::Load(const std::string& path) {
  path_ = path;
  entries_.clear();
  fresh_ = true;
  error_.clear();
  const size_t slash = path.find_last_of('/');
  directory_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  name_ = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name_.empty() || name_ == "." || name_ == "..") {
    error_ = "the state file " + path + " names no file";
    path_.clear();  // nothing to save either
    return false;
  }
  const int directory = OpenDirectory();
  if (directory < 0) return false;
  const int fd = openat(directory, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const int openError = errno;
  close(directory);
  if (fd < 0 && openError == ENOENT) return true;
  if (fd < 0 && openError != ELOOP && openError != EACCES) {
    error_ = "cannot read the state file " + path + ": " + strerror(openError);
    return false;
  }
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !UsersAlone(info)) {
    if (fd >= 0) close(fd);
    error_ =
        NotUsersAlone("the state file", path, "it must be a file of this user's with mode 0600");
    return false;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = "cannot read the state file " + path + ": " + strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  fresh_ = false;
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string name, hex;
    fields >> name >> hex;
    Bytes value;
    if (!ValidName(name) || !ParseHex(hex, &value)) {
      error_ = "the state file " + path + " is damaged at line " + std::to_string(number);
      return false;
    }
    entries_[name] = value;
  }
  return true;
}

bool CTokenState::Save() const {
  if (path_.empty()) return false;
  std::string text;
  static const char kDigits[] = "0123456789abcdef";
  for (const auto& entry : entries_) {
    text += entry.first;
    text += ' ';
    for (unsigned char b : entry.second) {
      text += kDigits[b >> 4];
      text += kDigits[b & 15];
    }
    text += '\n';
  }
  const int directory = OpenDirectory();
  if (directory < 0) return false;
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
    if (!TemporaryName(name_, &temporary)) break;
    // Mode 0600 whatever the umask: it can only take bits away.
    fd = openat(directory, temporary.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    error_ = "cannot write the state file " + path_ + ": " + strerror(errno);
    close(directory);
    return false;
  }
  bool written = WriteAll(fd, text) && fsync(fd) == 0;
  int failure = errno;
  if (close(fd) != 0 && written) {
    written = false;
    failure = errno;
  }
  if (written && renameat(directory, temporary.c_str(), directory, name_.c_str()) != 0) {
    written = false;
    failure = errno;
  }
  if (!written) {
    unlinkat(directory, temporary.c_str(), 0);
    error_ = "cannot write the state file " + path_ + ": " + strerror(failure);
    close(directory);
    return false;
  }
  // The rename itself lasts only once the directory is on the disk.
  const bool synced = fsync(directory) == 0 || errno == EINVAL;
  if (!synced) error_ = "cannot write the state file " + path_ + ": " + strerror(errno);
  close(directory);
  return synced;
}

CTokenState::Bytes CTokenState::Get(const std::string& name) const {
  auto found = entries_.find(name);
  return found == entries_.end() ? Bytes() : found->second;
}

bool CTokenState::Set(const std::string& name, const Bytes& value) {
  if (!ValidName(name)) return false;
  entries_[name] = value;
  return Save();
}

bool CTokenState::Erase(const std::string& name) {
  entries_.erase(name);
  return Save();
}
