// A byte counter that travels in a request's context: every response body
// read under that context through `WithRequestReadBytes(ctx, reader)` adds
// its bytes to it, so the caller learns how much a whole exchange (with its
// retries) read.
//
//   nctx::Counter read;
//   Context ctx = read.WithRequestReadBytes(parent);
//   ... requests under ctx, whose bodies are read through the wrapper ...
//   uint64_t n = read.Get();
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/nctx/reader.h"
#include "base/runtime/context.h"

namespace corvanesync::nctx {

// A shared handle: copies count into the same value, and a context holding
// it keeps the value alive. Safe from any thread.
class Counter {
 public:
  Counter();

  uint64_t Get() const;

  // A child of `ctx` that carries this counter.
  Context WithRequestReadBytes(const Context& ctx) const;

 private:
  friend class CountingReader;
  void add(uint64_t n);

  struct State {
    std::mutex lock;
    uint64_t value = 0;
  };
  std::shared_ptr<State> state_;
};

// The key the counter is stored under in a context.
inline const ContextKey<Counter> kRequestReadBytesKey{"requestReadBytes"};

// When `ctx` carries a counter, a reader that forwards to `in` and adds the
// bytes of every read to the counter (also those of a read that failed);
// otherwise `in` itself.
std::shared_ptr<Reader> WithRequestReadBytes(const Context& ctx, std::shared_ptr<Reader> in);

}  // namespace corvanesync::nctx
