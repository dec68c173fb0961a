// Small System V segments found by name that hold one shared object each (a
// process lock, a shared word), attached once per process and shared by
// every object of the process that uses them. The segment's first word
// tells whether it is set up: 0 while its maker has not begun, the maker's
// process id while it sets it up, then the kind's own ready mark; openers
// wait for that mark, so nobody uses an object that is half made.
#ifndef VO_RUNTIME_NAMED_SEGMENT_H
#define VO_RUNTIME_NAMED_SEGMENT_H

#include <cstddef>
#include <cstdint>
#include <string>

struct ipc_perm;
struct shmid_ds;

// The words every kind begins with.
constexpr size_t kNamedSegmentStateOffset = 0;
// Set before the segment is removed, so that the processes that still have
// it attached go to the one made anew.
constexpr size_t kNamedSegmentGoneOffset = 4;
constexpr size_t kNamedSegmentFirstFree = 8;

struct NamedSegmentKind {
  size_t size;
  uint32_t readyMark;  // above any process id
  // Sets up a segment that is all zeros but for its state word.
  void (*setUp)(unsigned char* base);
  // Called before the process lets go of the segment.
  void (*forget)(unsigned char* base);
};

// One attachment; its users are counted under the table's lock.
struct NamedSegment {
  int id;
  unsigned char* base;
  const NamedSegmentKind* kind;
  long users;
};

// The segment of that name when it exists, is this user's own and of the
// kind's size, attached and set up: 0; 2 absent; 3 refused (another kind
// or layout, or one of this user's that others may use); 5 a system call
// failed or its maker did not finish. Counts a user on success. Another
// user's segment at the name's key is left behind (see WithUserIpcKey).
int FindNamedSegment(const NamedSegmentKind& kind, const std::string& name, NamedSegment** found);
// Exclusive create, attach and set-up: 0; 1 the user has one of that name;
// 3; 5. Counts a user on success.
int MakeNamedSegment(const NamedSegmentKind& kind, const std::string& name, NamedSegment** made);
// Find, else make, as one step among the user's processes.
int FindOrMakeNamedSegment(const NamedSegmentKind& kind, const std::string& name,
                           NamedSegment** segment);
// The same at one key, for a step of WithUserIpcKey: another user's segment
// there answers kIpcKeyTakenByOtherUser.
int FindNamedSegmentAt(const NamedSegmentKind& kind, int32_t key, NamedSegment** found);
int MakeNamedSegmentAt(const NamedSegmentKind& kind, int32_t key, NamedSegment** made);
// One user fewer; the last detaches it.
void ReleaseNamedSegment(NamedSegment* segment);

// Marks the segment gone and removes it from the system (it stays attached
// where it is): 0, or 5 when it could not be removed (it stays unmarked).
int RemoveNamedSegment(NamedSegment* segment);
bool IsNamedSegmentGone(const NamedSegment* segment);

// The status of the segment of that id, also of one this user may not read
// (its owner, as the system shows it to everybody); false when it is gone
// or cannot be read. Fills the status when given.
bool ReadSegmentStatus(int id, struct ipc_perm* perm, struct shmid_ds* status);
// After a create found the key taken: true when the segment there is the
// user's (also one refused); false when it is another user's (logged), or
// went or cannot be read, which the user's own never do under the key
// lock.
bool IsOwnSegmentAt(int32_t key);

// Names in the log why a segment of that size could not be made (the
// errno of shmget): when the system's table of segments, or its shared
// memory, is full, the limit to raise.
void LogSegmentNotMade(size_t size, int error);

// The segment's words, read and changed atomically across processes.
inline uint32_t* NamedSegmentWord(const NamedSegment* segment, size_t offset) {
  return reinterpret_cast<uint32_t*>(segment->base + offset);
}

#endif
