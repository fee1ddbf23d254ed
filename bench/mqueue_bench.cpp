// The local direct queue against a bare mutex + deque queue doing the same
// work in the same run: publish throughput (messages of 1 KiB to 40 MB; 1,
// 8 and 64 publishers, each with a reader of its own topic) and the
// wake-up latency from a publication to a reader waiting in a long poll.
//
// Both sides run under one harness: the same shared message bytes, the same
// reader loop (fetch a batch cut at 16 MiB, commit its last offset) and the
// same window of at most 16 messages (and 32 MiB) in flight per publisher,
// so the direct queue never refuses for memory. The direct queue runs with
// its memory-budget accounting on (a quarter of the machine's memory).
//
// Messages of 40 MB exceed that 32 MiB, so one is in flight at a time: each
// message waits for its reader's commit, and those cells time two wake-ups
// of a sleeping thread per message more than the queue's own work. How long
// such a wake-up takes depends on where the scheduler puts the threads (a
// few microseconds on a shared processor, tens when an idle one must be
// woken), and varies between runs on either side alike; the process CPU time
// is reported beside the wall time for that reason.
//
// Payload copies: this program counts every allocation at least as large
// as the message. The message bytes are made once and shared, so any such
// allocation during a transfer is a copy; "copies" is their number per
// message (reported for messages of 1 MiB and more, where nothing else
// allocates that much).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "queue/direct/local.h"

namespace {

std::atomic<std::size_t> bigAllocThreshold{SIZE_MAX};
std::atomic<uint64_t> bigAllocs{0};

}  // namespace

void* operator new(std::size_t size) {
  if (size >= bigAllocThreshold.load(std::memory_order_relaxed)) bigAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The replacement pair is malloc and free; the compiler cannot see that the
// two belong together once both are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace corvanesync::direct {
namespace {

using namespace std::chrono_literals;
using syncapi::DirectMQMessage;

constexpr int64_t kMiB = 1 << 20;
constexpr Duration kLongPoll = 1s;

// What the harness needs of a queue.
class Queue {
 public:
  virtual ~Queue() = default;
  virtual bool Publish(const std::string& topic, const json::RawMessage& message) = 0;
  // Waits up to kLongPoll for messages.
  virtual std::vector<DirectMQMessage> Fetch(const std::string& topic) = 0;
  virtual void Commit(const std::string& topic, int64_t offset) = 0;
};

class DirectQueue final : public Queue {
 public:
  DirectQueue()
      : logs_(logging::NewService("info", {}).value()),
        mq_(NewDirectMessageQueueLocal({.MinimumUsageAllowed = 268'697'600, .UsagePercentage = 25}, *logs_).value()),
        conn_(mq_->Connect()) {}
  bool Publish(const std::string& topic, const json::RawMessage& message) override {
    return conn_->Publish(topic, message).has_value();
  }
  std::vector<DirectMQMessage> Fetch(const std::string& topic) override {
    return mq_->GetDirectMQMessages(Background(), topic, kLongPoll).value_or(std::vector<DirectMQMessage>{});
  }
  void Commit(const std::string& topic, int64_t offset) override {
    benchmark::DoNotOptimize(mq_->CommitDirectMQMessage(Background(), topic, offset));
  }

 private:
  std::shared_ptr<logging::Service> logs_;
  std::shared_ptr<DirectLocalMQ> mq_;
  std::shared_ptr<queue::MessageQueueConnection> conn_;
};

// The bare form: one mutex over the topic map, a deque and a condition
// variable per topic, the same 16 MiB cut; no budget, no metrics, no log.
class BareQueue final : public Queue {
 public:
  bool Publish(const std::string& name, const json::RawMessage& message) override {
    Topic* t;
    {
      std::lock_guard lock(mu_);
      t = &Get(name);
      t->messages.push_back({.Offset = t->next++, .Message = message});
    }
    t->cv.notify_all();
    return true;
  }
  std::vector<DirectMQMessage> Fetch(const std::string& name) override {
    std::unique_lock lock(mu_);
    Topic& t = Get(name);
    t.cv.wait_for(lock, kLongPoll, [&] { return !t.messages.empty(); });
    std::vector<DirectMQMessage> out;
    int64_t sum = 0;
    for (const DirectMQMessage& m : t.messages) {
      if (sum >= directCutOffSizeForMessageDelivery) break;
      out.push_back(m);
      sum += static_cast<int64_t>(m.Message.size());
    }
    return out;
  }
  void Commit(const std::string& name, int64_t offset) override {
    std::lock_guard lock(mu_);
    Topic& t = Get(name);
    while (!t.messages.empty() && t.messages.front().Offset <= offset) t.messages.pop_front();
  }

 private:
  struct Topic {
    std::deque<DirectMQMessage> messages;
    int64_t next = 0;
    std::condition_variable cv;
  };
  Topic& Get(const std::string& name) {
    auto& t = topics_[name];
    if (!t) t = std::make_unique<Topic>();
    return *t;
  }
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Topic>> topics_;
};

// P publishers, each sending `perPublisher` messages to its own topic,
// each topic read and committed by a reader of its own.
template <class Q>
void BM_Transfer(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto publishers = static_cast<int>(state.range(1));
  const int64_t perPublisher =
      std::max<int64_t>(2, std::min<int64_t>(65536, 256 * kMiB / static_cast<int64_t>(size)) / publishers);
  const auto window = static_cast<std::ptrdiff_t>(std::clamp<int64_t>(32 * kMiB / static_cast<int64_t>(size), 1, 16));
  const json::RawMessage message(std::string(size, 'x'));
  Q queue;
  std::vector<std::string> topics;
  for (int i = 0; i < publishers; ++i) topics.push_back("topic-" + std::to_string(i));
  std::atomic<bool> failed{false};
  std::atomic<int64_t> fetches{0};
  bigAllocs = 0;
  if (size >= static_cast<std::size_t>(kMiB)) bigAllocThreshold = size;
  for (auto _ : state) {
    std::vector<std::unique_ptr<std::counting_semaphore<16>>> credits;
    for (int i = 0; i < publishers; ++i) credits.push_back(std::make_unique<std::counting_semaphore<16>>(window));
    std::vector<std::jthread> threads;
    for (int i = 0; i < publishers; ++i) {
      threads.emplace_back([&, i] {
        for (int64_t n = 0; n < perPublisher; ++n) {
          credits[i]->acquire();
          if (!queue.Publish(topics[i], message)) failed = true;
        }
      });
      threads.emplace_back([&, i] {
        for (int64_t got = 0; got < perPublisher && !failed;) {
          const std::vector<DirectMQMessage> batch = queue.Fetch(topics[i]);
          fetches.fetch_add(1, std::memory_order_relaxed);
          if (batch.empty()) continue;
          queue.Commit(topics[i], batch.back().Offset);
          credits[i]->release(static_cast<std::ptrdiff_t>(batch.size()));
          got += static_cast<int64_t>(batch.size());
        }
      });
    }
  }
  bigAllocThreshold = SIZE_MAX;
  if (failed) state.SkipWithError("a publication was refused");
  const int64_t messages = state.iterations() * publishers * perPublisher;
  state.SetItemsProcessed(messages);
  state.SetBytesProcessed(messages * static_cast<int64_t>(size));
  // How many messages one fetch brings: a reader that keeps up sleeps and
  // is woken once per message, one that lags takes several at a time.
  state.counters["per_fetch"] = static_cast<double>(messages) / static_cast<double>(fetches.load());
  if (size >= static_cast<std::size_t>(kMiB)) {
    state.counters["copies"] = static_cast<double>(bigAllocs.load()) / static_cast<double>(messages);
  }
}

void TransferArgs(benchmark::internal::Benchmark* b) {
  for (const int64_t size : {int64_t{1024}, 64 * int64_t{1024}, kMiB, int64_t{40'000'000}}) {
    for (const int64_t publishers : {1, 8, 64}) b->Args({size, publishers});
  }
  b->ArgNames({"size", "publishers"})->UseRealTime()->MeasureProcessCPUTime();
}
BENCHMARK(BM_Transfer<DirectQueue>)->Apply(TransferArgs);
BENCHMARK(BM_Transfer<BareQueue>)->Apply(TransferArgs);

// One reader waits in a long poll on an empty topic; the time from a
// publication to the reader holding the message.
template <class Q>
void BM_WakeUp(benchmark::State& state) {
  Q queue;
  const std::string topic = "wake";
  const json::RawMessage message(std::string(100, 'x'));
  std::atomic<int64_t> received{0};
  std::atomic<std::chrono::steady_clock::rep> receivedAt{0};
  std::atomic<bool> stop{false};
  std::jthread reader([&] {
    while (!stop) {
      const std::vector<DirectMQMessage> batch = queue.Fetch(topic);
      if (batch.empty()) continue;
      receivedAt = std::chrono::steady_clock::now().time_since_epoch().count();
      queue.Commit(topic, batch.back().Offset);
      ++received;
    }
  });
  for (auto _ : state) {
    const int64_t before = received;
    // Give the reader time to be back asleep in its long poll.
    std::this_thread::sleep_for(200us);
    const auto sent = std::chrono::steady_clock::now().time_since_epoch().count();
    queue.Publish(topic, message);
    while (received == before) std::this_thread::yield();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::duration(receivedAt - sent)).count());
  }
  stop = true;
  queue.Publish(topic, message);
}
BENCHMARK(BM_WakeUp<DirectQueue>)->UseManualTime();
BENCHMARK(BM_WakeUp<BareQueue>)->UseManualTime();

}  // namespace
}  // namespace corvanesync::direct

BENCHMARK_MAIN();
