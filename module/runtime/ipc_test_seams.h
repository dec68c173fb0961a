// Seams through which tests give each run its own IPC namespace and learn
// which System V objects it created, so runs can go side by side and clean
// up after themselves. The shipped module exports none of this.
#ifndef VO_RUNTIME_IPC_TEST_SEAMS_H
#define VO_RUNTIME_IPC_TEST_SEAMS_H

#include <cstdint>
#include <string>

// Replaces the configured IPC prefix. The prefix must be non-empty and hold
// no '_' (names are split at the first '_'); false when it is refused.
bool SetIpcPrefixForTests(const std::string& prefix);

// Puts the user's directory (the notify channel's and the helper
// application's FIFOs, the secret of the System V keys) at the given path
// instead of the system's places; it must be a directory of this user's
// alone, and is made when missing. An empty path restores those places.
void SetUserIpcDirectoryForTests(const std::string& path);

// Detaches this process's attachment of the shared segment, so that the
// next block opened (under another prefix) attaches that prefix's segment.
void ResetShareSegmentForTests();

// When set, every System V object this process creates is recorded as one
// line "<kind> <key> <id>" (kind 's' semaphore set, 'm' segment) appended
// to the file.
void SetIpcCreationLogForTests(const std::string& path);

// Shortens (or, with 0, restores) how long a process lock waits for its
// holder before it gives up.
void SetProcessLockWaitForTests(uint32_t milliseconds);

// Called by the runtime after it created a System V object.
void NoteIpcObjectCreated(char kind, int key, int id);

#endif
