// Facts about the machine the process runs on.
#pragma once

#include <cstdint>

#include "base/errors/error.h"

namespace corvanesync::sysinfo {

// The machine's total physical memory in bytes. The system's error (or
// EINVAL when it reports none) is returned wrapped with a stack.
Result<uint64_t> GetMemoryInfo();

}  // namespace corvanesync::sysinfo
