#include "base/sysinfo/memory.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace corvanesync::sysinfo {
namespace {

TEST(GetMemoryInfo, ReportsTheKernelsTotalMemoryInBytes) {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  while (meminfo >> key && key != "MemTotal:") meminfo.ignore(1 << 10, '\n');
  meminfo >> kib;
  ASSERT_GT(kib, 0u);
  auto total = GetMemoryInfo();
  ASSERT_TRUE(total) << total.error().Message();
  EXPECT_EQ(*total, kib * 1024);
}

}  // namespace
}  // namespace corvanesync::sysinfo
