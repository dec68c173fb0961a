#include "secret_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include "byte_helpers.h"

namespace {

size_t PageRounded(size_t size) {
  const long page = sysconf(_SC_PAGESIZE);
  const size_t unit = page > 0 ? static_cast<size_t>(page) : 4096;
  return (size + unit - 1) / unit * unit;
}

}  // namespace

void* AllocateSecret(size_t size) {
  if (size == 0) size = 1;
  const size_t length = PageRounded(size);
  if (length < size) return nullptr;
  void* memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  // Out of core dumps; a kernel that cannot still gets wiped memory.
  (void)madvise(memory, length, MADV_DONTDUMP);
  return memory;
}

void FreeSecret(void* memory, size_t size) {
  if (memory == nullptr) return;
  if (size == 0) size = 1;
  const size_t length = PageRounded(size);
  SecureZero(memory, length);
  munmap(memory, length);
}

CSecretBlock::CSecretBlock(size_t size)
    : size_(size), bytes_(static_cast<unsigned char*>(AllocateSecret(size))) {
  if (bytes_ == nullptr) throw std::bad_alloc();
}

CSecretBlock::~CSecretBlock() { FreeSecret(bytes_, size_); }

void CSecretBlock::Wipe() { SecureZero(bytes_, size_); }

void WipeBytes(std::vector<unsigned char>* bytes) {
  if (bytes == nullptr) return;
  // A vector that shrank keeps what it held past its size: the whole
  // buffer is wiped. Growing back to the capacity never moves it.
  bytes->resize(bytes->capacity());
  SecureZero(bytes->data(), bytes->size());
  bytes->clear();
}

void WipeString(std::string* text) {
  if (text == nullptr) return;
  SecureZero(&(*text)[0], text->capacity());
  text->clear();
}
