/*
 * Checks that the count is exact without a counter in the context, over many small reads, on a
 * read that fails and from several threads. A scripted in-memory reader supplies the bytes and a
 * drain loop reads it up to its first error, so the expected totals are sums of data lengths.
 */
#include "base/nctx/counter.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvanesync::nctx {
namespace {

// Hands out `data` in pieces of at most `piece` bytes, then fails with
// `final_error` on the read that returns the last bytes.
class PieceReader final : public Reader {
 public:
  PieceReader(std::string data, size_t piece, Error final_error = errors::EndOfStream())
      : data_(std::move(data)), piece_(piece), final_error_(std::move(final_error)) {}

  ReadResult Read(std::span<std::byte> buf) override {
    // 1000 bytes in pieces of 64 take sixteen reads: fifteen give 960 bytes, the last gives 40
    // together with the error.
    size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {.n = n, .err = pos_ == data_.size() ? final_error_ : Error()};
  }

 private:
  std::string data_;
  size_t piece_;
  Error final_error_;
  size_t pos_ = 0;
};

uint64_t Drain(Reader& r) {
  std::vector<std::byte> buf(64);
  uint64_t total = 0;
  while (true) {
    ReadResult res = r.Read(buf);
    // Added before the error is looked at, since the last bytes come in the same result as the
    // error.
    total += res.n;
    if (res.err) return total;
  }
}

TEST(RequestReadBytes, ReaderUnderAContextWithoutCounterIsTheReaderGiven) {
  auto in = std::make_shared<PieceReader>("abc", 2);
  EXPECT_EQ(WithRequestReadBytes(Background(), in), in);
}

TEST(RequestReadBytes, CountsEveryByteReadIncludingThoseOfAFailedRead) {
  Counter counter;
  Context ctx = counter.WithRequestReadBytes(Background());
  ScopedContext child(WithCancel(ctx));  // the counter is seen through descendants

  auto first = WithRequestReadBytes(child.ctx(), std::make_shared<PieceReader>(std::string(1000, 'x'), 64));
  EXPECT_EQ(Drain(*first), 1000u);
  // The 37 bytes fit both the piece and the drain buffer, so a single read returns them all with
  // the error.
  auto failing = WithRequestReadBytes(
      ctx, std::make_shared<PieceReader>(std::string(37, 'y'), 100, errors::New("connection reset")));
  EXPECT_EQ(Drain(*failing), 37u);

  EXPECT_EQ(counter.Get(), 1037u);
}

TEST(RequestReadBytes, ConcurrentReadersShareOneCounter) {
  Counter counter;
  Context ctx = counter.WithRequestReadBytes(Background());
  std::vector<std::jthread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      auto r = WithRequestReadBytes(ctx, std::make_shared<PieceReader>(std::string(10000, 'z'), 7));
      Drain(*r);
    });
  }
  // Destroying a jthread joins it, so the count is read only after all eight readers have
  // finished.
  readers.clear();
  EXPECT_EQ(counter.Get(), 80000u);
}

}  // namespace
}  // namespace corvanesync::nctx
