// For the cluster service's tests: a WAL tail answered call by call, a
// fixed server mode, a counting availability tracker and a listener that
// runs in a thread of its own, as a send-shard task does.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cluster/access/replication_client.h"
#include "cluster/access/status_tracker.h"
#include "cluster/service/logger_monitor.h"
#include "cluster/service/status_checker.h"

namespace corvanesync::cluster::testing {

using access::WALTailResult;

inline constexpr auto kWait = std::chrono::seconds(10);

// A WAL tail the test answers call by call: each WALTail hands its
// arguments to the test and blocks until the test answers it (or, when the
// test said so, until the fetch's context ends).
class ScriptedTail final : public access::Replication {
 public:
  struct Call {
    std::string from;
    std::string lastScanned;
  };

  Result<WALTailResult> WALTail(const Context& ctx, int64_t, std::string_view, std::string_view from,
                                std::string_view lastScanned, int) override {
    calls_.TrySend(Call{std::string(from), std::string(lastScanned)});
    started_++;
    if (blockUntilDone_) {
      WaitAny({ctx.Done()});
      return Fail(ctx.Err());
    }
    auto answer = answers_.Receive(ctx);
    if (!answer) return Fail(answer.error());
    return **answer;
  }

  // The next call's arguments; fails the test when none comes.
  Call NextCall() {
    ScopedContext ctx(WithTimeout(Background(), kWait));
    auto c = calls_.Receive(ctx.ctx());
    EXPECT_TRUE(c && *c) << "no WAL-tail call";
    return c && *c ? **c : Call{};
  }
  void Answer(Result<WALTailResult> r) { answers_.TrySend(std::move(r)); }
  int Started() const { return started_; }
  std::atomic<bool> blockUntilDone_ = false;

  // Not used by the monitor.
  Result<std::shared_ptr<access::Batch>> CreateBatch(const Context&, const corvanedb::Database&, int64_t,
                                                     Duration) override {
    return Fail(errors::New("unused"));
  }
  Result<access::DatabaseInventory> DatabaseInventoryEx(const Context&, std::string_view) override {
    return Fail(errors::New("unused"));
  }
  Result<std::vector<json::RawMessage>> Documents(const Context&, std::string_view, std::string_view, int,
                                                  std::string_view, int, const std::vector<int>&, int) override {
    return Fail(errors::New("unused"));
  }
  Result<access::ShardChecksum> GetChecksum(const Context&, std::string_view, std::string_view) override {
    return Fail(errors::New("unused"));
  }
  Result<access::KeysChunkList> KeyChunks(const Context&, std::string_view, std::string_view, int) override {
    return Fail(errors::New("unused"));
  }
  Result<std::vector<std::vector<std::string>>> Keys(const Context&, std::string_view, std::string_view, int,
                                                     std::string_view, int) override {
    return Fail(errors::New("unused"));
  }
  Result<access::KeysMetadata> OpenKeyExchange(const Context&, std::string_view, std::string_view,
                                               std::string_view) override {
    return Fail(errors::New("unused"));
  }

 private:
  Channel<Call> calls_;
  Channel<Result<WALTailResult>> answers_;
  std::atomic<int> started_ = 0;
};

class FixedMode final : public StatusChecker {
 public:
  std::pair<corvanedb::ServerMode, WallTime> ServerMode() const override {
    return {"default", WallTime(std::chrono::hours(1))};
  }
};

class CountingTracker final : public access::StatusTracker {
 public:
  void Track(const logging::Logger&, const Error& err) override { failures += err ? 1 : 0; }
  void TrackAndLog(const logging::Logger& log, const Error& err) override { Track(log, err); }
  std::atomic<int> failures = 0;
};

inline LoggerEvent Event(int tick, std::string cuid = "c1") {
  LoggerEvent e;
  e.Tick = std::to_string(tick);
  e.Type = 2300;
  e.DatabaseName = "shop";
  e.CollectionUID = std::move(cuid);
  return e;
}

inline WALTailResult Chunk(std::vector<int> ticks, int64_t lastScanned, bool checkMore = true) {
  WALTailResult r;
  r.fromPresent = true;
  r.checkMore = checkMore;
  r.lastScanned = lastScanned;
  for (int t : ticks) r.events.push_back(Event(t));
  return r;
}

// One listener in a thread of its own, as a send-shard task runs it.
struct TestListener {
  std::shared_ptr<LoggerEventBatches> batches = std::make_shared<LoggerEventBatches>(16);
  ScopedContext ctx{WithCancel(Background())};
  Status result;
  std::jthread thread;

  void Start(
      LoggerMonitor& m, Tick from, LoggerEventPredicate filter = [](const LoggerEvent&) { return true; }) {
    thread = std::jthread([this, &m, from, filter] { result = m.Listen(ctx.ctx(), 7, from, filter, batches); });
  }
  std::optional<LoggerEventBatch> Next() {
    ScopedContext wait(WithTimeout(Background(), kWait));
    auto b = batches->Receive(wait.ctx());
    return b ? *b : std::nullopt;
  }
  // Ends the listener and drains its channel until the monitor closes it.
  void End() {
    ctx.cancel()();
    while (Next()) {
    }
    thread = {};
  }
};

}  // namespace corvanesync::cluster::testing
