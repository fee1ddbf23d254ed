/*
 * Lends mapped buffers from a last-in, first-out free list, mapping a new one only when it is
 * empty.
 */
#include "tunnel/buffer_pool.h"

namespace corvanesync::tunnel {

PooledBuffer::~PooledBuffer() {
  // A moved-from buffer holds no memory, so only the final holder gives it back.
  if (!memory_.bytes().empty()) pool_->GiveBack(std::move(memory_));
}

Result<PooledBuffer> BufferPool::Take() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      os::MappedMemory memory = std::move(free_.back());
      free_.pop_back();
      return PooledBuffer(*this, std::move(memory));
    }
  }
  auto memory = os::MappedMemory::Map(size_);
  if (!memory) return Fail(memory.error());
  return PooledBuffer(*this, std::move(*memory));
}

void BufferPool::GiveBack(os::MappedMemory memory) {
  std::lock_guard lock(mu_);
  // Past the bound, `memory` is unmapped as the parameter is destroyed, after `lock` has released
  // mu_.
  if (free_.size() < kept_) free_.push_back(std::move(memory));
}

}  // namespace corvanesync::tunnel
