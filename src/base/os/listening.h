// Which process listens on a TCP port, from the system's own tables: what
// tells that a process's server holds its port, where an answer on the
// port could come from any program.
//
// Reads the file system only (/proc); safe from any thread.
#pragma once

#include "base/errors/error.h"
#include "base/os/platform.h"

namespace corvanesync::os {

// Whether the process `pid` holds a TCP socket listening on `port`, on any
// address (IPv4 or IPv6), read from the socket tables of its network
// namespace and from its open descriptors. Fails when they cannot be read:
// the process is gone (IsNotExist), or it belongs to a user whose
// descriptors we may not see.
Result<bool> ListensOn(Pid pid, int port);

}  // namespace corvanesync::os
