// Starting a program from inside a host process: whatever signals the host
// blocked, caught or ignored, the program starts with an empty signal mask
// and every signal at its default.
#ifndef VO_RUNTIME_SPAWN_ATTRIBUTES_H
#define VO_RUNTIME_SPAWN_ATTRIBUTES_H

#include <spawn.h>

// Initialises the attributes; the caller destroys them after posix_spawn.
void InitCleanSpawnAttributes(posix_spawnattr_t* attributes);

#endif
