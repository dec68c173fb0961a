// Random bytes on the host: secret-key values, padding bytes. They come from
// the operating system's generator; tests may put their own source in its
// place.
#ifndef VO_OBJECTS_RANDOM_BYTES_H
#define VO_OBJECTS_RANDOM_BYTES_H

#include <cstddef>

// Fills length bytes of the buffer and answers length. A null buffer or a
// length of 0 or below answers 0 and writes nothing; a failing source
// answers 0 as well, so a caller never takes unfilled bytes for random ones.
int HavegeRandomBytes(unsigned char* buffer, int length);

// Fills the whole buffer, or answers false.
using RandomByteSource = bool (*)(unsigned char* buffer, size_t length);

// Puts a source in place of the system's generator (null restores it) and
// answers the one that was in place. Only tests call it.
RandomByteSource SetRandomByteSourceForTests(RandomByteSource source);

#endif
