// Another local user for tests run as root: the user nobody (uid and gid
// 65534), which plays the attacker. It has a scratch directory of its own
// in /tmp (mode 0755, so that the test's user may look in), and its
// programs and forked children run as that user. The directory and all in
// it go with the object.
#ifndef VO_TESTSUPPORT_OTHER_USER_H
#define VO_TESTSUPPORT_OTHER_USER_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

class PeerProcess;

// A System V object: kind 's' (semaphore set) or 'm' (segment), key, id.
struct SysvObject {
  char kind;
  int32_t key;
  int id;
};

// The keys of the segments there now that the process made, as every user
// reads them in /proc/sysvipc/shm.
std::set<int32_t> SegmentKeysMadeBy(pid_t pid);

class OtherUser {
 public:
  static constexpr uid_t kId = 65534;
  // Only root can act as another user.
  static bool Available();

  OtherUser();
  ~OtherUser();
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  const std::string& Directory() const { return directory_; }
  // Runs the body in a forked child dropped to the user; the body's answer
  // is the child's exit status, which this answers (-1: no child, or it
  // did not end normally).
  int Run(const std::function<int()>& body);
  // Makes a semaphore set and a segment at each key where none of its kind
  // is, as the user, with the modes taken in turn; what it made.
  std::vector<SysvObject> Squat(const std::set<int32_t>& keys, const std::vector<int>& modes);
  // Starts the program as the user.
  bool Spawn(PeerProcess* peer, const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& extraEnvironment);

 private:
  std::string directory_;
};

#endif
