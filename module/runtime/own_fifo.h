// FIFOs that belong to this user. The module reads and writes FIFOs at
// names other users can guess; these checks keep another local user from
// planting a file, a link or a FIFO of their own at such a name.
#ifndef VO_RUNTIME_OWN_FIFO_H
#define VO_RUNTIME_OWN_FIFO_H

#include <sys/stat.h>

#include <string>

// A FIFO owned by this user.
bool IsOwnFifo(const struct stat& info);
// An own FIFO that neither group nor others may open.
bool IsPrivateFifo(const struct stat& info);

// Removes what sits at the path only when it is a FIFO of this user.
void UnlinkIfOwnFifo(const std::string& path);

// Open the path non-blocking and close-on-exec without following links and
// keep the descriptor only when what was opened passes the check; -1 with
// errno EPERM when it does not.
int OpenOwnFifoAt(const std::string& path, int flags);
int OpenPrivateFifoAt(const std::string& path, int flags);

#endif
