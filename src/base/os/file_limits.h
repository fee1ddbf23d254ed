// The open-file limit at agent start-up: a sync worker keeps a connection
// and a file per shard open, far more than the usual soft limit of 1024.
#pragma once

#include <cstdint>

#include "base/errors/error.h"
#include "base/os/platform.h"

namespace corvanesync::os {

// The limits before and after ShowAndIncreaseFileLimits, for the caller to
// log (the change is made before the logging service may exist).
struct FileLimitChange {
  FileLimit before{};
  FileLimit after{};
  bool changed() const { return !(before == after); }
};

// Raises the soft open-file limit to `desiredLimit`. When the hard limit is
// lower, tries to raise it as well (allowed with privilege); otherwise the
// soft limit goes up to the hard limit only. Never lowers a limit. Errors
// come from reading the limit or from the raise within the hard limit.
Result<FileLimitChange> ShowAndIncreaseFileLimits(uint64_t desiredLimit);

}  // namespace corvanesync::os
