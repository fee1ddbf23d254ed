/*
 * Returns the platform's physical memory figure, or the error of a failed query.
 */
#include "pkg/sysinfo/memory.h"

#include "pkg/os/platform.h"

namespace corvanesync::sysinfo {

Result<uint64_t> GetMemoryInfo() { return CS_TRY(os::PhysicalMemory()); }

}  // namespace corvanesync::sysinfo
