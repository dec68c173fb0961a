// Which process a pid stands for. A pid is reused once its process ended;
// with the process's start time beside it, it names one process for good.
#ifndef VO_RUNTIME_PROCESS_IDENTITY_H
#define VO_RUNTIME_PROCESS_IDENTITY_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// A process's start time in clock ticks since boot; 0 when it cannot be
// read (no such process, no /proc to ask, or the host out of descriptors).
uint64_t ProcessStartTime(pid_t pid);

// The process that had this pid and start time still runs. A start time of
// 0 (not known when it was recorded) leaves the pid alone to say so. A
// process of another user whose start time cannot be read or differs is
// another process; one of this user whose start time cannot be read for the
// moment is taken as the one it was. A process that ended and waits for its
// parent to collect it (a zombie) is not live.
bool IsSameLiveProcess(uint32_t pid, uint64_t start);

// The same, for a process that must be this user's: one of another user is
// never the one recorded. Without /proc to ask, a live pid counts.
bool IsThisUsersLiveProcess(uint32_t pid, uint64_t start);

// "PID (program)" for a log line that asks the user to end that process;
// the program is the name the system keeps for it, "?" when unreadable.
std::string DescribeProcess(pid_t pid);

// The processes of this user (this one too) that have the System V
// segment of that id attached, as their memory maps show; those whose maps
// cannot be read are not found.
std::vector<pid_t> ProcessesAttachedToSegment(long segmentId);

#endif
