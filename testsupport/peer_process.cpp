/*
 * Starts a program with pipes on its standard input and output and talks to it with time limits.
 * Spawn() sets the pid and the two pipe ends that the other methods use. ReadLine(), ReadUntil()
 * and ReadToEnd() share pending_, which ReadMore() fills one chunk at a time, so bytes left over
 * by one are there for the next. Wait() reaps the child and forgets its pid; a child not reaped by
 * then is killed by the destructor.
 */
#include "peer_process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>

extern char** environ;

namespace {

long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  // The pointers lead into the caller's strings, which must outlive the result and stay unchanged.
  // The null added below ends the list, as argv and envp need.
  for (auto& s : strings) out.push_back(&s[0]);
  out.push_back(nullptr);
  return out;
}

}  // namespace

PeerProcess::~PeerProcess() {
  if (toPeer_ >= 0) close(toPeer_);
  if (fromPeer_ >= 0) close(fromPeer_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Without the wait the killed child would stay a zombie.
    waitpid(pid_, nullptr, 0);
  }
}

bool PeerProcess::Spawn(const std::string& program, const std::vector<std::string>& args,
                        const std::vector<std::string>& extraEnvironment) {
  int in[2], out[2];
  // Close-on-exec keeps these ends out of other programs the test starts; the copies dup2 makes
  // for the child do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (!errorsFile_.empty())
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorsFile_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  else if (mergeErrors_)
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  // An extra entry takes the place of the inherited one of its name, and of
  // an earlier extra entry of its name.
  std::map<std::string, size_t> last;
  // Keeps the index of the last entry for each name: with A=0 inherited and extras A=1 and A=2,
  // last["A"] is 1, so only A=2 is passed on.
  for (size_t i = 0; i < extraEnvironment.size(); ++i)
    last[extraEnvironment[i].substr(0, extraEnvironment[i].find('='))] = i;
  std::vector<std::string> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (last.count(entry.substr(0, entry.find('='))) == 0) envp.push_back(entry);
  }
  for (size_t i = 0; i < extraEnvironment.size(); ++i)
    if (last[extraEnvironment[i].substr(0, extraEnvironment[i].find('='))] == i)
      envp.push_back(extraEnvironment[i]);
  std::vector<char*> cargv = CStrings(argv);
  std::vector<char*> cenvp = CStrings(envp);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, cargv.data(), cenvp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies. Were out[1] left open here, reading would not meet the end of
  // output when the child exits.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return false;
  }
  pid_ = pid;
  toPeer_ = in[1];
  fromPeer_ = out[0];
  return true;
}

bool PeerProcess::Send(const std::string& line) {
  if (toPeer_ < 0) return false;
  std::string data = line + "\n";
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = write(toPeer_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Waits for one chunk and appends it to pending_. False means time-out, end or error; only a read
// that ends or fails sets eof_, which lets callers tell a time-out apart.
bool PeerProcess::ReadMore(long long deadline) {
  for (;;) {
    if (eof_ || fromPeer_ < 0) return false;
    long long left = deadline - NowMs();
    if (left <= 0) return false;
    struct pollfd pfd = {fromPeer_, POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    ssize_t n = read(fromPeer_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
  }
}

bool PeerProcess::ReadLine(std::string* line, int timeoutMs) {
  long long deadline = NowMs() + timeoutMs;
  for (;;) {
    size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      *line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    if (!ReadMore(deadline)) return false;
  }
}

bool PeerProcess::ReadUntil(const std::string& text, std::string* output, int timeoutMs) {
  long long deadline = NowMs() + timeoutMs;
  for (;;) {
    // The text itself goes out with the output: from "ab> cd", waiting for "> " gives "ab> " and
    // keeps "cd".
    size_t found = pending_.find(text);
    if (found != std::string::npos) {
      *output = pending_.substr(0, found + text.size());
      pending_.erase(0, found + text.size());
      return true;
    }
    if (!ReadMore(deadline)) {
      *output = pending_;
      pending_.clear();
      return false;
    }
  }
}

bool PeerProcess::ReadToEnd(std::string* output, int timeoutMs) {
  long long deadline = NowMs() + timeoutMs;
  while (ReadMore(deadline)) {
  }
  *output = pending_;
  pending_.clear();
  return eof_;
}

std::string PeerProcess::Command(const std::string& line, int timeoutMs) {
  if (!Send(line)) return "<eof>";
  std::string reply;
  if (ReadLine(&reply, timeoutMs)) return reply;
  return eof_ ? "<eof>" : "<timeout>";
}

// The test on pid_ matters: kill with -1 would signal every process the caller may signal.
bool PeerProcess::Kill(int signal) { return pid_ > 0 && kill(pid_, signal) == 0; }

// Answers the raw waitpid status, to be taken apart with WIFEXITED and the like, or -1. The child
// is looked at once even with a time limit of 0.
int PeerProcess::Wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  long long deadline = NowMs() + timeoutMs;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Once reaped, the pid may be given to another process, so neither Kill() nor the destructor
      // may use it again.
      pid_ = -1;
      return status;
    }
    if (done < 0 && errno != EINTR) return -1;
    if (NowMs() >= deadline) return -1;
    usleep(2000);
  }
}

bool PeerProcess::HasInotifyDescriptor() const {
  const std::string fds = "/proc/" + std::to_string(pid_) + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (struct dirent* entry = readdir(dir)) {
    char target[64];
    const ssize_t length = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    found = found || strcmp(target, "anon_inode:inotify") == 0;
  }
  closedir(dir);
  return found;
}

// Threads need not stop at the same moment, so the state of each is read again until one pass
// finds them all T (stopped) or t (traced).
bool PeerProcess::WaitUntilStopped(int timeoutMs) {
  const long long deadline = NowMs() + timeoutMs;
  const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
  for (;;) {
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return false;
    bool all = true;
    while (struct dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream stat(tasks + "/" + entry->d_name + "/stat");
      std::string line;
      std::getline(stat, line);
      // The state follows the name, which ends with the last ')'.
      const size_t close = line.rfind(')');
      // In "7 (a) b) T 1" the last ')' is at index 7 and the state at 9. A thread that ended
      // meanwhile gives an empty line and counts as not stopped, which brings another pass while
      // time is left.
      all = all && close != std::string::npos && close + 2 < line.size() &&
            (line[close + 2] == 'T' || line[close + 2] == 't');
    }
    closedir(dir);
    if (all) return true;
    if (NowMs() >= deadline) return false;
    usleep(1000);
  }
}
