#include "tunnel/buffer_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/runtime/thread_testing.h"

namespace corvanesync::tunnel {
namespace {

// A buffer given back is the next one taken, with what its user left in it
// (a fresh mapping reads zero); buffers held at once are apart.
TEST(BufferPool, ABufferGivenBackIsTheNextOneTaken) {
  BufferPool pool(64 * 1024, 2);
  {
    auto first = pool.Take();
    ASSERT_TRUE(first) << first.error().Message();
    auto second = pool.Take();
    ASSERT_TRUE(second) << second.error().Message();
    ASSERT_EQ(first->bytes().size(), 64u * 1024);
    EXPECT_NE(first->bytes().data(), second->bytes().data());
    std::fill(first->bytes().begin(), first->bytes().end(), 'a');
    std::fill(second->bytes().begin(), second->bytes().end(), 'b');
  }
  auto again = pool.Take();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->bytes().front() == 'a' || again->bytes().front() == 'b');
  EXPECT_EQ(again->bytes().back(), again->bytes().front());
}

// Many buffers held at once and then all given back: the pool keeps its
// bound of them and gives the rest of the memory back to the system.
TEST(BufferPool, KeepsOnlyItsBoundOnceTheBuffersAreGivenBack) {
  constexpr size_t kMiB = size_t{1} << 20;
  constexpr long kHeld = 32;
  constexpr long kKept = 2;
  BufferPool pool(kMiB, kKept);
  const testutil::AddressSpace before = testutil::MeasureAddressSpace();
  ASSERT_GT(before.usable, 0);
  {
    std::vector<PooledBuffer> held;
    held.reserve(kHeld);
    for (long i = 0; i < kHeld; ++i) {
      auto buffer = pool.Take();
      ASSERT_TRUE(buffer) << buffer.error().Message();
      std::fill(buffer->bytes().begin(), buffer->bytes().end(), 'x');
      held.push_back(std::move(*buffer));
    }
    EXPECT_GE(testutil::AddressSpaceGrowthMiB(before), kHeld - 1);
  }
  const long left = testutil::AddressSpaceGrowthMiB(before);
  EXPECT_LE(left, kKept + 1) << left << " MiB still mapped after all " << kHeld << " buffers were given back";
  // Those kept serve the next users without growing the process.
  {
    std::vector<PooledBuffer> again;
    for (long i = 0; i < kKept; ++i) {
      auto buffer = pool.Take();
      ASSERT_TRUE(buffer) << buffer.error().Message();
      again.push_back(std::move(*buffer));
    }
    EXPECT_LE(testutil::AddressSpaceGrowthMiB(before), kKept + 1);
  }
}

}  // namespace
}  // namespace corvanesync::tunnel
