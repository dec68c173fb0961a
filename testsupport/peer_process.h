// A peer program started by a test with posix_spawn and driven through
// pipes: one command line in, one reply line out.
#ifndef VO_TESTSUPPORT_PEER_PROCESS_H
#define VO_TESTSUPPORT_PEER_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess();  // kills (SIGKILL) and reaps a peer that is still there
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Starts the program with the arguments (argv[0] is the program) and the
  // calling environment plus the extra "NAME=value" entries, which take the
  // place of the calling environment's entries of the same names; of two
  // extra entries of one name the later counts.
  bool Spawn(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& extraEnvironment);
  // Spawn hands the program's standard error to the same pipe as its
  // output, for programs whose reports go there.
  void MergeErrorsIntoOutput() { mergeErrors_ = true; }
  // Spawn writes the program's standard error to the file at path (made
  // anew) instead: a program whose output to a pipe is held in a buffer
  // and whose errors are not would have an error line land inside a line
  // of its output wherever the buffer is written out.
  void ErrorsToFile(const std::string& path) { errorsFile_ = path; }

  bool Send(const std::string& line);
  // One line without its line feed; false on time-out or end of output.
  bool ReadLine(std::string* line, int timeoutMs);
  // Everything up to and including the first appearance of text, which
  // need not end a line (a prompt); false on time-out or end of output,
  // with what came until then in *output.
  bool ReadUntil(const std::string& text, std::string* output, int timeoutMs);
  // The program closed its output (what is left unread may still hold
  // lines).
  bool OutputEnded() const { return eof_; }
  // Everything until the program closes its output; false on time-out.
  bool ReadToEnd(std::string* output, int timeoutMs);
  // Send and read the reply; the reply, or "<timeout>" / "<eof>".
  std::string Command(const std::string& line, int timeoutMs = 10000);

  bool Kill(int signal);
  // Reaps the peer; its wait status, or -1 on time-out.
  int Wait(int timeoutMs = 10000);
  pid_t Pid() const { return pid_; }
  // The process holds an inotify descriptor: on the simulated bus, only
  // the process that watches the bus has one.
  bool HasInotifyDescriptor() const;
  // Waits until every thread of the process is stopped: SIGSTOP wakes one
  // of them, which stops the others, and until then they run on.
  bool WaitUntilStopped(int timeoutMs);

 private:
  // Reads what the program wrote once, waiting until the deadline (ms of
  // the monotonic clock); false on time-out or end of output.
  bool ReadMore(long long deadline);

  pid_t pid_ = -1;
  int toPeer_ = -1;
  int fromPeer_ = -1;
  bool eof_ = false;
  bool mergeErrors_ = false;
  std::string errorsFile_;
  std::string pending_;
};

#endif
