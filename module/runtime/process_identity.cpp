#include "process_identity.h"

#include <errno.h>
#include <signal.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

uint64_t ProcessStartTime(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* file = fopen(path, "re");
  if (file == nullptr) return 0;
  char line[1024];
  const bool read = fgets(line, sizeof line, file) != nullptr;
  fclose(file);
  if (!read) return 0;
  // The command name may hold spaces and parentheses: the fields start
  // after its last ')'. The start time is field 22, the 20th after it.
  const char* at = strrchr(line, ')');
  if (at == nullptr) return 0;
  for (int field = 0; field < 20 && at != nullptr; ++field) at = strchr(at + 1, ' ');
  return at != nullptr ? strtoull(at + 1, nullptr, 10) : 0;
}

bool IsSameLiveProcess(uint32_t pid, uint64_t start) {
  // Ids that kill() would read as a process group or as every process.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  const pid_t id = static_cast<pid_t>(pid);
  bool ours = true;
  if (kill(id, 0) != 0) {
    if (errno != EPERM) return false;
    ours = false;
  }
  if (start == 0) return true;
  const uint64_t actual = ProcessStartTime(id);
  if (actual == 0) return ours;
  return actual == start;
}
