// Where a token object's stored record lies on the token. Session objects
// have none; an absent path is a null pointer, never a zero offset.
#ifndef VO_OBJECTS_STORAGE_PATH_H
#define VO_OBJECTS_STORAGE_PATH_H

#include <cstdint>

class CPath {
 public:
  enum Kind : uint64_t { kBuddy = 1, kP15 = 2 };

  CPath() : kind_(0) {}
  explicit CPath(uint64_t kind) : kind_(kind) {}
  virtual ~CPath() = default;

  uint64_t GetKind() const { return kind_; }

 private:
  uint64_t kind_;
};

// Offset and length of an object's record inside its area file, and the
// directory entry that names it. Two entries may name one offset: every
// change acts on the object's own entry, never on the first one found there.
class CBuddyPath : public CPath {
 public:
  static constexpr int kNoEntry = -1;

  CBuddyPath() : CPath(kBuddy), offset_(0), length_(0) {}
  CBuddyPath(uint64_t offset, uint64_t length, int entry = kNoEntry)
      : CPath(kBuddy), offset_(offset), length_(length), entry_(entry) {}

  uint64_t GetOffset() const { return offset_; }
  void SetOffset(uint64_t offset) { offset_ = offset; }
  uint64_t GetLength() const { return length_; }
  int GetEntry() const { return entry_; }

 private:
  uint64_t offset_;
  uint64_t length_;
  int entry_ = kNoEntry;
};

// A path into a PKCS#15 file system; no store of the module creates one.
class CP15Path : public CPath {
 public:
  CP15Path() : CPath(kP15), counter1_(0), id1_{}, id2_{}, counter2_(0) {}

 private:
  // Kept for the layout; the module never reads a PKCS#15 path.
  [[maybe_unused]] uint64_t counter1_;
  [[maybe_unused]] unsigned char id1_[40];
  [[maybe_unused]] unsigned char id2_[40];
  [[maybe_unused]] uint64_t counter2_;
};

#endif
