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

// The segment of that key when it exists, is this user's own and of the
// kind's size, attached and set up: 0; 2 absent; 3 another user's, another
// kind or layout; 5 a system call failed or its maker did not finish.
// Counts a user on success.
int FindNamedSegment(const NamedSegmentKind& kind, int32_t key, NamedSegment** found);
// Exclusive create, attach and set-up: 0; 1 the key is taken; 5. Counts a
// user on success.
int MakeNamedSegment(const NamedSegmentKind& kind, int32_t key, NamedSegment** made);
// Find, else make; a make lost to another process finds the winner's.
int FindOrMakeNamedSegment(const NamedSegmentKind& kind, int32_t key, NamedSegment** segment);
// One user fewer; the last detaches it.
void ReleaseNamedSegment(NamedSegment* segment);

// Marks the segment gone and removes it from the system (it stays attached
// where it is): 0, or 5 when it could not be removed (it stays unmarked).
int RemoveNamedSegment(NamedSegment* segment);
bool IsNamedSegmentGone(const NamedSegment* segment);

// The segment's words, read and changed atomically across processes.
inline uint32_t* NamedSegmentWord(const NamedSegment* segment, size_t offset) {
  return reinterpret_cast<uint32_t*>(segment->base + offset);
}

#endif
