#include "process_identity.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The state letter (field 3) and the start time (field 22) of a process's
// stat line; false when it cannot be read.
bool ReadProcessStat(pid_t pid, char* state, uint64_t* start) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* file = fopen(path, "re");
  if (file == nullptr) return false;
  char line[1024];
  const bool read = fgets(line, sizeof line, file) != nullptr;
  fclose(file);
  if (!read) return false;
  // The command name may hold spaces and parentheses: the fields start
  // after its last ')'. The state is the first after it, the start time
  // the 20th.
  const char* at = strrchr(line, ')');
  if (at == nullptr || at[1] != ' ' || at[2] == '\0') return false;
  *state = at[2];
  for (int field = 0; field < 20 && at != nullptr; ++field) at = strchr(at + 1, ' ');
  *start = at != nullptr ? strtoull(at + 1, nullptr, 10) : 0;
  return true;
}

}  // namespace

uint64_t ProcessStartTime(pid_t pid) {
  char state = 0;
  uint64_t start = 0;
  return ReadProcessStat(pid, &state, &start) ? start : 0;
}

namespace {

bool IsLive(uint32_t pid, uint64_t start, bool thisUsersOnly) {
  // Ids that kill() would read as a process group or as every process.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  const pid_t id = static_cast<pid_t>(pid);
  bool ours = true;
  if (kill(id, 0) != 0) {
    if (errno != EPERM || thisUsersOnly) return false;
    ours = false;
  }
  if (thisUsersOnly) {
    // Root may signal anybody: the owner of the process's /proc entry says
    // whose it is.
    char path[32];
    snprintf(path, sizeof path, "/proc/%d", static_cast<int>(id));
    struct stat status;
    if (stat(path, &status) == 0 && status.st_uid != geteuid()) return false;
  }
  char state = 0;
  uint64_t actual = 0;
  if (!ReadProcessStat(id, &state, &actual)) return start == 0 || ours;
  // One that ended and waits for its parent to collect it reads no frame
  // and keeps nothing alive, whatever its id and start time.
  if (state == 'Z' || state == 'X') return false;
  if (start == 0) return true;
  if (actual == 0) return ours;
  return actual == start;
}

}  // namespace

bool IsSameLiveProcess(uint32_t pid, uint64_t start) { return IsLive(pid, start, false); }

bool IsThisUsersLiveProcess(uint32_t pid, uint64_t start) { return IsLive(pid, start, true); }

std::string DescribeProcess(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
  std::string program = "?";
  if (FILE* file = fopen(path, "re")) {
    char name[64] = {};
    if (fgets(name, sizeof name, file) != nullptr) {
      name[strcspn(name, "\n")] = '\0';
      if (name[0] != '\0') program = name;
    }
    fclose(file);
  }
  return std::to_string(pid) + " (" + program + ")";
}

namespace {

// A line of /proc/PID/maps maps that System V segment: its path is
// "/SYSV<key>" and its inode field the segment's id.
bool MapsSegment(const char* line, long segmentId) {
  const char* path = strstr(line, " /SYSV");
  if (path == nullptr) return false;
  // Fields: range, permissions, offset, device, inode.
  const char* at = line;
  for (int field = 0; field < 4 && at != nullptr; ++field) {
    at = strchr(at, ' ');
    if (at != nullptr) ++at;
  }
  if (at == nullptr || at > path) return false;
  char* end = nullptr;
  const long inode = strtol(at, &end, 10);
  return end != at && inode == segmentId;
}

}  // namespace

std::vector<pid_t> ProcessesAttachedToSegment(long segmentId) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (struct dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld", pid);
    struct stat status;
    if (stat(path, &status) != 0 || status.st_uid != geteuid()) continue;
    snprintf(path, sizeof path, "/proc/%ld/maps", pid);
    FILE* maps = fopen(path, "re");
    if (maps == nullptr) continue;
    char line[512];
    bool attached = false;
    while (!attached && fgets(line, sizeof line, maps) != nullptr)
      attached = MapsSegment(line, segmentId);
    fclose(maps);
    if (attached) found.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return found;
}
