#include "base/sysinfo/memory.h"

#include "base/os/platform.h"

namespace corvanesync::sysinfo {

Result<uint64_t> GetMemoryInfo() { return CS_TRY(os::PhysicalMemory()); }

}  // namespace corvanesync::sysinfo
