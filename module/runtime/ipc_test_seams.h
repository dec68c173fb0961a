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

// Puts the notify channel's FIFOs below the given directory (a shared root
// with a directory per user, as under /tmp) instead of the system's
// places; an empty path restores those.
void SetIpcDirectoryForTests(const std::string& path);

// Puts the outside helper application's FIFOs into the given directory
// instead of the user's runtime directory or /tmp; an empty path restores
// those. While it is set, the directory given next stands for the user's
// runtime directory: the FIFOs go there when it is private to the user.
void SetHelperFifoDirectoryForTests(const std::string& path);
void SetHelperFifoUserDirectoryForTests(const std::string& path);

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
