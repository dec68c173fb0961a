// SipHash-2-4: a keyed hash whose value nobody can foretell without the
// key, even knowing the values of other messages under the same key.
#ifndef VO_RUNTIME_SIP_HASH_H
#define VO_RUNTIME_SIP_HASH_H

#include <cstddef>
#include <cstdint>

constexpr size_t kSipHashKeySize = 16;

uint64_t SipHash24(const unsigned char key[kSipHashKeySize], const void* data, size_t length);

#endif
