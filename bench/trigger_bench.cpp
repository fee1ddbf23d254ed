// Wake-up latency of a Trigger and the CPU that idle loops cost, each beside
// a bare std::condition_variable doing the same, in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "base/trigger/trigger.h"

namespace corvanesync::trigger {
namespace {

using namespace std::chrono_literals;

// Ping-pong: this thread fires `ping` and waits for `pong`; the other
// thread waits for `ping` and fires `pong`. One iteration is two wake-ups.
void BM_TriggerWakeUp(benchmark::State& state) {
  Trigger ping, pong;
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread echo([&] {
    while (WaitWithContextAndTrigger(ctx, 1h, ping) == Action::Triggered) pong.Fire();
  });
  for (auto _ : state) {
    ping.Fire();
    WaitWithTrigger(1h, pong);
  }
  cancel();
  state.counters["per_wake_up"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TriggerWakeUp)->UseRealTime();

// The same ping-pong in the best plain form: a mutex, one flag and one
// condition variable per direction, each notified after the unlock so the
// woken thread does not block on the mutex at once.
struct Flag {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  bool stop = false;

  void Fire() {
    {
      std::lock_guard lock(mu);
      set = true;
    }
    cv.notify_one();
  }
  void Stop() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_one();
  }
  // False once stopped.
  bool Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return set || stop; });
    set = false;
    return !stop;
  }
};

void BM_CondVarWakeUp(benchmark::State& state) {
  Flag ping, pong;
  std::jthread echo([&] {
    while (ping.Wait()) pong.Fire();
  });
  for (auto _ : state) {
    ping.Fire();
    pong.Wait();
  }
  ping.Stop();
  state.counters["per_wake_up"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CondVarWakeUp)->UseRealTime();

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr int kIdleLoops = 1000;
constexpr auto kIdleWindow = 200ms;

// Runs `idle` (which must count itself in `waiting` and then block until
// told to stop) on kIdleLoops threads and reports the process CPU they
// burn per second while they all idle.
template <class Idle, class Stop>
void MeasureIdle(benchmark::State& state, Idle idle, Stop stop) {
  std::atomic<int> waiting{0};
  std::vector<std::jthread> loops;
  loops.reserve(kIdleLoops);
  for (int i = 0; i < kIdleLoops; ++i) loops.emplace_back([&] { idle(waiting); });
  while (waiting.load() < kIdleLoops) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // let the last ones reach their wait
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    double c0 = ProcessCpuSeconds();
    auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kIdleWindow);
    cpu += ProcessCpuSeconds() - c0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  }
  stop();
  loops.clear();
  state.counters["cpu_ms_per_s"] = cpu / wall * 1000;
}

void BM_IdleTriggerLoops(benchmark::State& state) {
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<Trigger> triggers(kIdleLoops);
  std::atomic<int> next{0};
  MeasureIdle(
      state,
      [&](std::atomic<int>& waiting) {
        Trigger& t = triggers[next++];
        ++waiting;
        while (WaitWithContextAndTrigger(ctx, 1h, t) != Action::ContextDone) {
        }
      },
      [&] { cancel(); });
}
BENCHMARK(BM_IdleTriggerLoops)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_IdleCondVarLoops(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  MeasureIdle(
      state,
      [&](std::atomic<int>& waiting) {
        std::unique_lock lock(mu);
        ++waiting;
        while (!stop) cv.wait_for(lock, 1h);
      },
      [&] {
        {
          std::lock_guard lock(mu);
          stop = true;
        }
        cv.notify_all();
      });
}
BENCHMARK(BM_IdleCondVarLoops)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvanesync::trigger

BENCHMARK_MAIN();
