/*
 * Forks a child that runs the body under ptrace and records the number of each system call it
 * enters. The child marks stretches by making a call with a number the kernel does not know, which
 * the tracer takes as a divider. SystemCallsBetweenMarks only reduces the recorded stretches to
 * their lengths.
 */
#include "system_calls.h"

#include <errno.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// No system call has this number: the kernel answers ENOSYS, and the
// tracer sees it go by.
constexpr long kMarkCall = 0x7E57;
}  // namespace

void MarkSystemCalls() { syscall(kMarkCall); }

std::vector<std::vector<long>> SystemCallNumbersBetweenMarks(const std::function<bool()>& body) {
  const pid_t child = fork();
  if (child == -1) return {};
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(2);
    // Stops the child before the body runs, so that the parent can set its trace options first.
    raise(SIGSTOP);
    _exit(body() ? 0 : 1);
  }
  std::vector<std::vector<long>> stretches;
  bool traced = false;
  int status = 0;
  for (;;) {
    const pid_t waited = waitpid(child, &status, 0);
    if (waited == -1 && errno == EINTR) continue;
    if (waited != child || WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status)) continue;
    const int signal = WSTOPSIG(status);
    int deliver = 0;
    if (!traced && signal == SIGSTOP) {
      traced = ptrace(PTRACE_SETOPTIONS, child, nullptr,
                      PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) == 0;
      if (!traced) {
        kill(child, SIGKILL);
        continue;
      }
    } else if (signal == (SIGTRAP | 0x80)) {
      struct __ptrace_syscall_info info = {};
      if (ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) > 0 &&
          info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        const long number = static_cast<long>(info.entry.nr);
        if (number == kMarkCall)
          stretches.emplace_back();
        else if (!stretches.empty())
          stretches.back().push_back(number);
      }
    } else {
      // A signal meant for the child is passed on when it resumes; otherwise tracing would swallow
      // it.
      deliver = signal;
    }
    ptrace(PTRACE_SYSCALL, child, nullptr, deliver);
  }
  if (!traced || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  // The stretch after the last mark runs into the child's exit.
  if (!stretches.empty()) stretches.pop_back();
  return stretches;
}

std::vector<long> SystemCallsBetweenMarks(const std::function<bool()>& body) {
  std::vector<long> counts;
  for (const std::vector<long>& stretch : SystemCallNumbersBetweenMarks(body))
    counts.push_back(static_cast<long>(stretch.size()));
  return counts;
}
