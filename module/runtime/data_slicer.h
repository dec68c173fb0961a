// The byte queue that carries the unprocessed remainder of a multi-part
// operation from one update to the next, and the owned copy of the mechanism
// an operation was started with.
#ifndef VO_RUNTIME_DATA_SLICER_H
#define VO_RUNTIME_DATA_SLICER_H

#include <cstddef>
#include <cstdint>

#include "vo_cryptoki.h"

namespace VOSTRELLE_SKAVLON_INTERNAL {

class DataSlicer {
 public:
  DataSlicer();
  virtual ~DataSlicer();
  DataSlicer(const DataSlicer&) = delete;
  DataSlicer& operator=(const DataSlicer&) = delete;

  void Clear();
  void Swap(DataSlicer& other);
  // CKR_OK, CKR_HOST_MEMORY (nothing changed) or CKR_ARGUMENTS_BAD for null
  // bytes with a non-zero length.
  CK_RV Append(const unsigned char* bytes, size_t length);
  size_t Size() const { return write_ - read_; }
  size_t Capacity() const { return capacity_; }
  // The first live byte when at least n + reserve bytes are live, else null.
  const unsigned char* Peek(size_t n, size_t reserve) const;
  // The largest whole number of blocks that leaves reserve bytes behind;
  // null and length 0 when not even one block is available (or the block
  // size is 0). Nothing is removed.
  const unsigned char* GetBlocks(size_t blockSize, size_t* length, size_t reserve) const;
  // Drops n bytes from the front; CKR_ARGUMENTS_BAD (and nothing dropped)
  // when fewer are live.
  CK_RV Consume(size_t n);

 private:
  unsigned char* buffer_;
  size_t read_;
  size_t write_;
  size_t capacity_;
};

}  // namespace VOSTRELLE_SKAVLON_INTERNAL

using VOSTRELLE_SKAVLON_INTERNAL::DataSlicer;

// Laid out as a CK_MECHANISM, owning its parameter bytes.
class MechanismHolder : public CK_MECHANISM {
 public:
  MechanismHolder();
  ~MechanismHolder();
  MechanismHolder(const MechanismHolder&) = delete;
  MechanismHolder& operator=(const MechanismHolder&) = delete;

  // A null source gives a zero mechanism without parameter.
  void CopyFrom(const CK_MECHANISM* source, CK_RV* rv);
  CK_RV Assign(const CK_MECHANISM* source);
  void Swap(MechanismHolder& other);
  CK_MECHANISM* Get() { return this; }
  CK_MECHANISM* operator->() { return this; }
};

// memcmp of (a AND mask) and (b AND mask) over the length.
int MaskedCompare(const unsigned char* a, const unsigned char* b, size_t length,
                  const unsigned char* mask);

#endif
