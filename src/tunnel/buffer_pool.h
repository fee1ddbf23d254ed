// Copy buffers that bridges come and go with: mapped from the system, kept
// for the next bridge when one ends, and given back to the system past a
// small number kept.
//
// Mapping and unmapping a bridge's buffers for every forwarded connection
// costs a system call each way, a page fault on each page first touched
// and, as the copy threads of other bridges run meanwhile, the other
// processors' address translations dropped on every unmap; short
// connections pay it for little data. Keeping a few buffers spares the next
// bridges all of that, and the bound keeps what many streams held open at
// once from staying after they ended, which an allocator's cache would keep.
//
// A BufferPool is safe from several threads at once. Its buffers must be
// given back (their PooledBuffer destroyed) before the pool is.
#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "base/os/platform.h"

namespace corvanesync::tunnel {

class BufferPool;

// A buffer of the pool, held by one user; goes back to the pool when
// destroyed. Its content is what the last user left in it.
class PooledBuffer {
 public:
  PooledBuffer(PooledBuffer&& other) noexcept = default;
  PooledBuffer& operator=(PooledBuffer&&) = delete;
  ~PooledBuffer();

  std::span<char> bytes() const { return memory_.bytes(); }

 private:
  friend class BufferPool;
  PooledBuffer(BufferPool& pool, os::MappedMemory memory) : pool_(&pool), memory_(std::move(memory)) {}

  BufferPool* pool_;
  os::MappedMemory memory_;
};

class BufferPool {
 public:
  // Buffers of `size` bytes; at most `kept` of them stay mapped while no one
  // holds them.
  // Room for every kept buffer up front: giving one back, which a
  // bridge's destructor does, never allocates.
  BufferPool(size_t size, size_t kept) : size_(size), kept_(kept) { free_.reserve(kept_); }
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer kept from an earlier user, or a new one mapped; fails with the
  // system's error when no memory can be mapped. Never blocks on another
  // user.
  Result<PooledBuffer> Take();

 private:
  friend class PooledBuffer;
  // Keeps `memory` for the next user, or unmaps it (outside mu_) when
  // `kept_` are kept already.
  void GiveBack(os::MappedMemory memory);

  const size_t size_;
  const size_t kept_;
  std::mutex mu_;
  std::vector<os::MappedMemory> free_;  // guarded by mu_; at most kept_
};

}  // namespace corvanesync::tunnel
