/*
 * Keeps named byte strings in a map in memory and mirrors it to a text file that is replaced
 * whole. Load splits the path into directory and file name, checks both, and parses the lines into
 * entries_ and lines_. Set and Erase change entries_ and then go through Save to Write, unless
 * openChanges_ shows a Change under way; the outermost Commit then does the one save. Load and
 * Write both begin with OpenDirectory and work relative to its descriptor. Load has to come first,
 * since Save does nothing without a path.
 */
#include "token_state.h"

#include <dirent.h>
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

// The first line: how many entries follow.
const char kCountEntry[] = "entries";

// Empty text succeeds with no bytes, which is how an entry with an empty value reads back. On
// failure out may hold the bytes parsed so far.
bool ParseHex(const std::string& text, CTokenState::Bytes* out) {
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    // sscanf alone would take a sign or a blank as one of the two characters, so that "+5" reads
    // as 5; the isxdigit checks turn such pairs away.
    if (sscanf(text.c_str() + i, "%2x", &value) != 1 || !isxdigit(text[i]) ||
        !isxdigit(text[i + 1]))
      return false;
    out->push_back(static_cast<unsigned char>(value));
  }
  return true;
}

// A blank or line break in a name would split its line differently at the next Load, and an entry
// named like the count could be taken for it.
bool ValidName(const std::string& name) {
  return !name.empty() && name.find_first_of(" \t\r\n") == std::string::npos &&
         name != kCountEntry;
}

// A regular file or directory of this user's that nobody else may use.
bool UsersAlone(const struct stat& info) {
  return info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

// The message of a state file or directory that is not what it must be:
// of this user's but of another kind (a link, a FIFO, a directory where
// the file belongs), its kind is what is wrong; else that others may use it.
std::string Refusal(const char* what, const std::string& path, bool directory,
                    const char* instead) {
  struct stat info;
  const bool own = lstat(path.c_str(), &info) == 0 && info.st_uid == geteuid();
  const bool rightKind = directory ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
  std::string message = std::string("refused ") + what + " " + path + ": " + DescribePath(path);
  if (own && !rightKind)
    message += std::string(directory ? ", not a directory" : ", not a regular file") +
               (S_ISLNK(info.st_mode) ? " (a link is not followed)" : "");
  else
    message += ", not this user's alone (others could read or replace the PINs and keys in the "
               "state file)";
  return message + "; " + instead;
}

const char kStateFileInstead[] = "it must be a file of this user's with mode 0600";
const char kDirectoryInstead[] = "use a directory of this user's with mode 0700";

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
  *temporary = "." + name + "." + LowerHex(CTokenState::Bytes(random, random + sizeof random));
  return true;
}

// A name TemporaryName makes for that state file.
bool IsTemporaryName(const std::string& candidate, const std::string& name) {
  // The 8 random bytes of TemporaryName make 16 digits. For the name "state" a match has 23
  // characters: a dot, 5 letters, a dot, and digits from offset 7 on. Change both functions
  // together, or leftovers are no longer found.
  const size_t digits = 16;
  if (candidate.size() != name.size() + 2 + digits || candidate[0] != '.' ||
      candidate.compare(1, name.size(), name) != 0 || candidate[name.size() + 1] != '.')
    return false;
  return candidate.find_first_not_of("0123456789abcdef", name.size() + 2) == std::string::npos;
}

}  // namespace

std::string LowerHex(const CTokenState::Bytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// before_ copies the whole map, so Changes have to end in the reverse order of their start.
CTokenState::Change::Change(CTokenState& state) : state_(state), before_(state.entries_) {
  ++state_.openChanges_;
}

CTokenState::Change::~Change() {
  if (!open_) return;
  --state_.openChanges_;
  state_.entries_ = before_;
}

// With two nested Changes openChanges_ is 2: the inner Commit lowers it to 1 and returns true
// without saving, the outer one lowers it to 0 and saves. After a Commit the destructor restores
// nothing, and a second Commit does nothing and returns true.
bool CTokenState::Change::Commit() {
  if (!open_) return true;
  open_ = false;
  return --state_.openChanges_ > 0 || state_.Save();
}

// The checks are made on the opened descriptor, so the directory checked is the one then used,
// even if the path is renamed meanwhile. The caller closes it.
int CTokenState::OpenDirectory() const {
  const int fd = open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno != ELOOP && errno != ENOTDIR) {
    error_ = "cannot open " + directoryName_ + " " + directory_ + ": " + strerror(errno);
    return -1;
  }
  struct stat info;
  if (fd >= 0 && fstat(fd, &info) == 0 && UsersAlone(info)) return fd;
  if (fd >= 0) close(fd);
  error_ = Refusal(directoryName_.c_str(), directory_, true, kDirectoryInstead);
  return -1;
}

void CTokenState::RemoveLeftovers(int directory) const {
  // closedir also closes the descriptor under the listing, so the listing gets a duplicate and the
  // caller keeps its own.
  const int listing = fcntl(directory, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return;
  DIR* entries = fdopendir(listing);
  if (entries == nullptr) {
    close(listing);
    return;
  }
  // The directory is this user's alone: nobody else can put another file
  // in the place of one looked at before it is removed.
  while (const struct dirent* entry = readdir(entries)) {
    if (!IsTemporaryName(entry->d_name, name_)) continue;
    struct stat info;
    if (fstatat(directory, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode) && info.st_uid == geteuid())
      unlinkat(directory, entry->d_name, 0);
  }
  closedir(entries);
}

bool CTokenState::Load(const std::string& path) {
  path_ = path;
  entries_.clear();
  lines_.clear();
  fresh_ = true;
  damaged_ = false;
  error_.clear();
  const size_t slash = path.find_last_of('/');
  // "/a/b/state" gives "/a/b" and "state", "/state" gives "/" and "state", and a bare "state" lies
  // in ".".
  directory_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  name_ = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name_.empty() || name_ == "." || name_ == "..") {
    error_ = "the state file " + path + " names no file";
    path_.clear();  // nothing to save either
    return false;
  }
  const int directory = OpenDirectory();
  if (directory < 0) return false;
  RemoveLeftovers(directory);
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the S_ISREG
  // check below then refuses.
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
    error_ = Refusal("the state file", path, false, kStateFileInstead);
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
  damaged_ = true;  // until the whole file is read
  const std::string notWhole = "the state file " + path + " is not whole: ";
  if (text.empty()) {
    error_ = notWhole + "it is empty";
    return false;
  }
  std::istringstream in(text);
  std::string line;
  int number = 1;
  long counted = -1;  // files of earlier versions have no count
  long found = 0;
  for (; std::getline(in, line); ++number) {
    // getline meets the end of the text only when the last line lacks its line break. Without this
    // check a value cut short could pass: "ab12" cut to "ab" is still good hex.
    if (in.eof()) {
      error_ = notWhole + "line " + std::to_string(number) + " is cut short";
      return false;
    }
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string name, hex, more;
    fields >> name >> hex >> more;
    Bytes value;
    if (number == 1 && name == kCountEntry && more.empty() && ParseHex(hex, &value) &&
        value.size() == 4) {
      counted = static_cast<long>(value[0]) << 24 | value[1] << 16 | value[2] << 8 | value[3];
      continue;
    }
    if (!ValidName(name) || !ParseHex(hex, &value) || !more.empty()) {
      error_ = "the state file " + path + " is damaged at line " + std::to_string(number);
      return false;
    }
    // A name that comes twice keeps its last value and line, while found counts both lines.
    entries_[name] = value;
    lines_[name] = number;
    ++found;
  }
  // Catches a file cut exactly between two lines, where no line break is missing.
  if (counted >= 0 && counted != found) {
    error_ = notWhole + "line 1 counts " + std::to_string(counted) + " entries, it holds " +
             std::to_string(found);
    return false;
  }
  damaged_ = false;
  return true;
}

bool CTokenState::Save() const {
  if (path_.empty()) return false;
  const bool saved = Write();
  if (!saved && saveFailure_) saveFailure_(error_);
  return saved;
}

bool CTokenState::Write() const {
  char count[16];
  snprintf(count, sizeof count, "%08lx", static_cast<unsigned long>(entries_.size()));
  std::string text = std::string(kCountEntry) + " " + count + "\n";
  for (const auto& entry : entries_) text += entry.first + " " + LowerHex(entry.second) + "\n";
  const int directory = OpenDirectory();
  if (directory < 0) return false;
  std::string temporary;
  int fd = -1;
  // Only a name already taken is worth another try with new random digits; other errors end the
  // loop at once.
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
  // Synced before the rename, or a crash could leave the final name on a file whose text never
  // reached the disk.
  bool written = WriteAll(fd, text) && fsync(fd) == 0;
  int failure = errno;
  // close can report a write error of its own. failure keeps the errno of the failed step before
  // later calls change it.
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
  // The new file is already in place here; a failure means that it may not outlast a crash.
  if (!synced) error_ = "cannot write the state file " + path_ + ": " + strerror(errno);
  close(directory);
  return synced;
}

// Empty bytes stand for a missing name as well as for an empty value; Has tells them apart.
CTokenState::Bytes CTokenState::Get(const std::string& name) const {
  auto found = entries_.find(name);
  return found == entries_.end() ? Bytes() : found->second;
}

// Set and Erase leave lines_ alone, so the answer is that of the last Load.
int CTokenState::LineOf(const std::string& name) const {
  auto found = lines_.find(name);
  return found == lines_.end() ? 0 : found->second;
}

// Inside a Change, true says only that the entry changed in memory; whether it was saved comes
// from the outermost Commit.
bool CTokenState::Set(const std::string& name, const Bytes& value) {
  if (!ValidName(name)) return false;
  entries_[name] = value;
  return openChanges_ > 0 || Save();
}

bool CTokenState::Erase(const std::string& name) {
  entries_.erase(name);
  return openChanges_ > 0 || Save();
}
