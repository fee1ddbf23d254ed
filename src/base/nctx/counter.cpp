/*
 * Adds the bytes that a wrapped reader returns to a total kept under a mutex. The counter goes
 * into a context first; wrapping a reader under that context then looks it up by key, and without
 * one no wrapper is made.
 */
#include "base/nctx/counter.h"

#include <utility>

namespace corvanesync::nctx {

// Forwards to the wrapped reader and counts what it hands out.
class CountingReader final : public Reader {
 public:
  CountingReader(std::shared_ptr<Reader> in, Counter c) : in_(std::move(in)), c_(std::move(c)) {}

  ReadResult Read(std::span<std::byte> buf) override {
    ReadResult r = in_->Read(buf);
    c_.add(r.n);
    return r;
  }

 private:
  std::shared_ptr<Reader> in_;
  Counter c_;
};

Counter::Counter() : state_(std::make_shared<State>()) {}

uint64_t Counter::Get() const {
  std::lock_guard l(state_->lock);
  return state_->value;
}

void Counter::add(uint64_t n) {
  std::lock_guard l(state_->lock);
  state_->value += n;
}

Context Counter::WithRequestReadBytes(const Context& ctx) const { return WithValue(ctx, kRequestReadBytesKey, *this); }

std::shared_ptr<Reader> WithRequestReadBytes(const Context& ctx, std::shared_ptr<Reader> in) {
  const Counter* c = ctx.Value(kRequestReadBytesKey);
  if (!c) return in;
  // The wrapper gets its own copy of the handle, so it can go on counting after the context is
  // gone.
  return std::make_shared<CountingReader>(std::move(in), *c);
}

}  // namespace corvanesync::nctx
