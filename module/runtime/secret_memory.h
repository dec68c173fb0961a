// Memory for secrets such as PINs: pages of their own, left out of core
// dumps, wiped before they are given back.
#ifndef VO_RUNTIME_SECRET_MEMORY_H
#define VO_RUNTIME_SECRET_MEMORY_H

#include <cstddef>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

// Whole pages for at least size bytes; null when there are none.
void* AllocateSecret(size_t size);
// Wipes and unmaps what AllocateSecret gave for that size.
void FreeSecret(void* memory, size_t size);

// For containers that carry a secret: every buffer they grow into or give
// up is secret memory, wiped as it goes.
template <class T>
struct CSecretAllocator {
  using value_type = T;
  CSecretAllocator() = default;
  template <class U>
  CSecretAllocator(const CSecretAllocator<U>&) {}
  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    void* memory = AllocateSecret(n * sizeof(T));
    if (memory == nullptr) throw std::bad_alloc();
    return static_cast<T*>(memory);
  }
  void deallocate(T* memory, size_t n) { FreeSecret(memory, n * sizeof(T)); }
  template <class U>
  bool operator==(const CSecretAllocator<U>&) const {
    return true;
  }
  template <class U>
  bool operator!=(const CSecretAllocator<U>&) const {
    return false;
  }
};

using SecretBytes = std::vector<unsigned char, CSecretAllocator<unsigned char>>;

// A fixed number of bytes in secret memory, zero at first.
class CSecretBlock {
 public:
  explicit CSecretBlock(size_t size);
  ~CSecretBlock();
  CSecretBlock(const CSecretBlock&) = delete;
  CSecretBlock& operator=(const CSecretBlock&) = delete;

  unsigned char* Data() { return bytes_; }
  const unsigned char* Data() const { return bytes_; }
  size_t Size() const { return size_; }
  void Wipe();

 private:
  size_t size_;
  unsigned char* bytes_;
};

// Overwrites the bytes a vector holds (key numbers, plaintext, decrypted
// blocks) in a way the compiler keeps, over its whole capacity, and
// empties it.
void WipeBytes(std::vector<unsigned char>* bytes);

// Wipes vectors with WipeBytes when the scope ends, however it is left.
class CBytesWiper {
 public:
  CBytesWiper(std::initializer_list<std::vector<unsigned char>*> bytes) : bytes_(bytes) {}
  ~CBytesWiper() {
    for (std::vector<unsigned char>* wiped : bytes_) WipeBytes(wiped);
  }
  CBytesWiper(const CBytesWiper&) = delete;
  CBytesWiper& operator=(const CBytesWiper&) = delete;

 private:
  const std::vector<std::vector<unsigned char>*> bytes_;
};

// Overwrites every character a string can hold, also those of its inline
// buffer, which a move leaves behind, and empties it.
void WipeString(std::string* text);

// A string that carries a secret, wiped when it goes and when it is moved
// out of.
class CWipedString {
 public:
  CWipedString() = default;
  CWipedString(CWipedString&& other) noexcept : text_(std::move(other.text_)) {
    WipeString(&other.text_);
  }
  CWipedString(const CWipedString&) = delete;
  CWipedString& operator=(const CWipedString&) = delete;
  ~CWipedString() { WipeString(&text_); }

  std::string& str() { return text_; }
  const std::string& str() const { return text_; }
  size_t size() const { return text_.size(); }
  bool operator==(const CWipedString& other) const { return text_ == other.text_; }
  bool operator!=(const std::string& other) const { return text_ != other; }

 private:
  std::string text_;
};

#endif
