/*
 * Raises the soft open-file limit, trying both limits first if the hard one is too low.
 */
#include "base/os/file_limits.h"

#include <algorithm>

namespace corvanesync::os {

Result<FileLimitChange> ShowAndIncreaseFileLimits(uint64_t desiredLimit) {
  const FileLimit before = CS_TRY(GetFileLimit());
  FileLimitChange change{.before = before, .after = before};
  if (before.soft >= desiredLimit) return change;
  if (before.hard < desiredLimit) {
    const FileLimit wanted{.soft = desiredLimit, .hard = desiredLimit};
    if (SetFileLimit(wanted)) {
      change.after = wanted;
      return change;
    }
    // Not privileged to raise the hard limit: take what it allows.
  }
  // With soft 1024, hard 4096 and 10000 desired, this asks for soft 4096. If soft already equals
  // hard, nothing is set.
  const FileLimit wanted{.soft = std::min(desiredLimit, before.hard), .hard = before.hard};
  if (wanted.soft > before.soft) {
    CS_CHECK(SetFileLimit(wanted));
    change.after = wanted;
  }
  return change;
}

}  // namespace corvanesync::os
