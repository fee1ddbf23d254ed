// Throughput of one SPDY stream against the socket pair it runs over: the
// same bytes, in the same 64 KiB writes, from one thread to another, once
// through a client and a server connection and once straight through the
// sockets, in the same run. The CPU column is the whole process's: every
// thread of both ends, the sessions' serving threads included.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "base/os/platform.h"
#include "base/runtime/clock.h"
#include "base/runtime/eventually.h"
#include "tunnel/connection.h"
#include "tunnel/socket_conn.h"

namespace corvanesync::tunnel {
namespace {

constexpr size_t kWriteSize = 64 * 1024;
constexpr size_t kBytesPerIteration = 64 * kWriteSize;

void BM_SocketPairStraight(benchmark::State& state) {
  auto pair = *os::SocketPair();
  const std::string chunk(kWriteSize, 'x');
  std::vector<char> buf(kWriteSize);
  for (auto _ : state) {
    std::jthread writer([&] {
      for (size_t sent = 0; sent < kBytesPerIteration; sent += kWriteSize) {
        if (!os::WriteAll(pair.first.get(), chunk)) state.SkipWithError("write failed");
      }
    });
    for (size_t got = 0; got < kBytesPerIteration;) {
      auto n = os::ReadSome(pair.second.get(), buf);
      if (!n || *n == 0) {
        state.SkipWithError("read failed");
        break;
      }
      got += *n;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerIteration));
}
BENCHMARK(BM_SocketPairStraight)->MeasureProcessCPUTime()->UseRealTime();

void BM_SpdyStream(benchmark::State& state) {
  auto pair = *os::SocketPair();
  std::mutex mu;
  std::shared_ptr<Stream> accepted;
  auto server = NewServerConnectionWithPings(
      std::make_unique<SocketConn>(std::move(pair.second)),
      [&](std::shared_ptr<Stream> s, Event) -> Status {
        std::lock_guard lock(mu);
        accepted = std::move(s);
        return Ok();
      },
      Duration::zero(), RealClock());
  auto client = NewClientConnectionWithPings(
      std::make_unique<SocketConn>(std::move(pair.first)),
      [](std::shared_ptr<Stream>, Event) -> Status { return Ok(); }, Duration::zero(), RealClock());
  if (!server || !client) return state.SkipWithError("no connection");
  auto out = (*client)->CreateStream({{"streamType", "data"}});
  if (!out) return state.SkipWithError("no stream");
  std::shared_ptr<Stream> in;
  testutil::Eventually([&] {
    std::lock_guard lock(mu);
    in = accepted;
    return in != nullptr;
  });
  const std::string chunk(kWriteSize, 'x');
  std::vector<char> buf(kWriteSize);
  for (auto _ : state) {
    std::jthread writer([&] {
      for (size_t sent = 0; sent < kBytesPerIteration; sent += kWriteSize) {
        if (!(*out)->Write(chunk)) state.SkipWithError("write failed");
      }
    });
    for (size_t got = 0; got < kBytesPerIteration;) {
      auto n = in->Read(buf);
      if (!n) {
        state.SkipWithError("read failed");
        break;
      }
      got += *n;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerIteration));
}
BENCHMARK(BM_SpdyStream)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace corvanesync::tunnel

BENCHMARK_MAIN();
