/*
 * Implements a byte queue and an owning copy of a mechanism. In the queue, live bytes lie between
 * read_ and write_: Append adds behind them, Peek and GetBlocks lend pointers to the front, and
 * Consume then moves read_ past what was used. A lent pointer holds only until the next Append or
 * Clear.
 */
#include "data_slicer.h"

#include <cstring>
#include <new>
#include <utility>

#include "byte_helpers.h"

namespace VOSTRELLE_SKAVLON_INTERNAL {

DataSlicer::DataSlicer() : buffer_(nullptr), read_(0), write_(0), capacity_(0) {}

DataSlicer::~DataSlicer() { Clear(); }

// What the queue held (the plaintext of a multi-part encryption, for one)
// is wiped before its memory goes back.
void DataSlicer::Clear() {
  if (buffer_ != nullptr) SecureZero(buffer_, capacity_);
  delete[] buffer_;
  buffer_ = nullptr;
  read_ = write_ = capacity_ = 0;
}

void DataSlicer::Swap(DataSlicer& other) {
  std::swap(buffer_, other.buffer_);
  std::swap(read_, other.read_);
  std::swap(write_, other.write_);
  std::swap(capacity_, other.capacity_);
}

// Tries the cheapest way first. With capacity 16, read_ 10 and write_ 14, 2 bytes fit behind
// write_, 8 bytes fit once the 4 live ones move to the front, and 13 need a new buffer of 17.
CK_RV DataSlicer::Append(const unsigned char* bytes, size_t n) {
  if (n == 0) return CKR_OK;
  if (bytes == nullptr) return CKR_ARGUMENTS_BAD;
  size_t size = Size();
  if (n <= capacity_ - write_) {
    memcpy(buffer_ + write_, bytes, n);
    write_ += n;
    return CKR_OK;
  }
  if (n <= capacity_ - size) {
    memmove(buffer_, buffer_ + read_, size);
    read_ = 0;
    write_ = size;
    memcpy(buffer_ + write_, bytes, n);
    write_ += n;
    return CKR_OK;
  }
  // Keeps size + n below from wrapping round to a small allocation.
  if (n > SIZE_MAX - size) return CKR_HOST_MEMORY;
  unsigned char* grown = new (std::nothrow) unsigned char[size + n];
  if (grown == nullptr) return CKR_HOST_MEMORY;
  if (size > 0) memcpy(grown, buffer_ + read_, size);
  memcpy(grown + size, bytes, n);
  if (buffer_ != nullptr) SecureZero(buffer_, capacity_);
  delete[] buffer_;
  buffer_ = grown;
  read_ = 0;
  write_ = capacity_ = size + n;
  return CKR_OK;
}

const unsigned char* DataSlicer::Peek(size_t n, size_t reserve) const {
  size_t size = Size();
  // Subtracting instead of adding n and reserve avoids overflow; the first test keeps the
  // subtraction from wrapping.
  if (n > size || reserve > size - n) return nullptr;
  return buffer_ + read_;
}

const unsigned char* DataSlicer::GetBlocks(size_t blockSize, size_t* length,
                                           size_t reserve) const {
  if (length != nullptr) *length = 0;
  size_t size = Size();
  // With blocks of 16 and a reserve of 1, 32 live bytes yield one block, since 31 bytes hold only
  // one whole block.
  if (length == nullptr || blockSize == 0 || reserve > size || size - reserve < blockSize)
    return nullptr;
  *length = blockSize * ((size - reserve) / blockSize);
  return buffer_ + read_;
}

CK_RV DataSlicer::Consume(size_t n) {
  if (n > Size()) return CKR_ARGUMENTS_BAD;
  read_ += n;
  return CKR_OK;
}

}  // namespace VOSTRELLE_SKAVLON_INTERNAL

MechanismHolder::MechanismHolder() {
  mechanism = 0;
  pParameter = nullptr;
  ulParameterLen = 0;
}

MechanismHolder::~MechanismHolder() { delete[] static_cast<unsigned char*>(pParameter); }

// Expects a holder that owns no parameter, because the old pointer is overwritten and not freed.
// On failure the holder is left as a zero mechanism.
void MechanismHolder::CopyFrom(const CK_MECHANISM* source, CK_RV* rv) {
  if (rv != nullptr) *rv = CKR_OK;
  mechanism = 0;
  pParameter = nullptr;
  ulParameterLen = 0;
  if (source == nullptr) return;
  if (source->ulParameterLen != 0 && source->pParameter == nullptr) {
    if (rv != nullptr) *rv = CKR_MECHANISM_PARAM_INVALID;
    return;
  }
  mechanism = source->mechanism;
  if (source->ulParameterLen != 0) {
    unsigned char* copy = new (std::nothrow) unsigned char[source->ulParameterLen];
    if (copy == nullptr) {
      mechanism = 0;
      if (rv != nullptr) *rv = CKR_HOST_MEMORY;
      return;
    }
    memcpy(copy, source->pParameter, source->ulParameterLen);
    pParameter = copy;
    ulParameterLen = source->ulParameterLen;
  }
}

// The fresh temporary takes the old parameter in the swap and frees it on return. The swap also
// happens on failure, so the previous mechanism is gone then too.
CK_RV MechanismHolder::Assign(const CK_MECHANISM* source) {
  MechanismHolder temporary;
  CK_RV rv = CKR_OK;
  temporary.CopyFrom(source, &rv);
  Swap(temporary);
  return rv;
}

void MechanismHolder::Swap(MechanismHolder& other) {
  std::swap(mechanism, other.mechanism);
  std::swap(pParameter, other.pParameter);
  std::swap(ulParameterLen, other.ulParameterLen);
}

int MaskedCompare(const unsigned char* a, const unsigned char* b, size_t length,
                  const unsigned char* mask) {
  for (size_t i = 0; i < length; ++i) {
    unsigned char x = a[i] & mask[i];
    unsigned char y = b[i] & mask[i];
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}
