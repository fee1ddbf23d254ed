// The process's PID-file lock: at most one per process, held from a
// successful TryLockProcessIDFile until ReleaseProcessIDFile.
//
// While it is held, a second process cannot lock the same path (and is told
// which process holds it) but can still read the file. Safe to call from
// several threads (the signal thread may release while the command runs).
#pragma once

#include <string>

#include "base/errors/error.h"

namespace corvanesync::server {

// Locks `fileName` without waiting and writes this process's ID into it
// (decimal, no line end). An empty name succeeds without touching any file.
// Failures, each followed by ": " and the cause:
//   "process is running with the PID: <the file's content>"  (lock held elsewhere)
//   "can not open the file: <name>"  (open, lock, write or the holder's file unreadable)
Status TryLockProcessIDFile(const std::string& fileName);

// Whether this process holds a PID-file lock.
bool HoldsProcessIDFileLock();

// Deletes the locked file, then drops the lock. Does nothing when no lock is
// held; afterwards none is held, also when it fails.
Status ReleaseProcessIDFile();

}  // namespace corvanesync::server
