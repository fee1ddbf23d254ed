// Test helpers for the sync worker: a worker whose local direct queue is
// served by the real HTTP server on loopback, in its running phase. The
// worker is not configured: it runs no tasks.
// Included by tests and benchmarks only.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/runtime/eventually.h"
#include "queue/direct/local.h"
#include "syncapi/errors.h"
#include "syncapi/server/server.h"
#include "worker/worker.h"

namespace corvanesync::syncworker::testing {

// A worker with a local queue of 1 GiB, serving plain HTTP on 127.0.0.1
// with `masterToken` as the bearer token its master must present. Enters
// its running phase only when `running` is set.
class ServedWorker {
 public:
  explicit ServedWorker(Clock& clock = RealClock(), bool running = true,
                        Duration fetchTimeout = std::chrono::seconds(5))
      : worker({}, {}, clock) {
    const direct::MemoryConfig memory{.MinimumUsageAllowed = direct::minMinimumUsageAllowed, .UsagePercentage = 100};
    queue = direct::NewDirectMessageQueueLocal(memory, *logs, clock, [] {
              return Result<uint64_t>(uint64_t{1} << 30);
            }).value();
    worker.DirectMQ().Initialize(
        *logs, [this]() -> Result<std::shared_ptr<queue::MessageQueue>> { return getLocalMQ(); }, fetchTimeout);
    if (running) phase.emplace(worker);
    srv = server::NewServer(
        {.LogService = logs, .Worker = &worker},
        {.DisableTLS = true, .Address = "127.0.0.1:0", .Role = syncapi::RoleWorker, .BearerToken = masterToken});
    thread = std::jthread([this] { (void)srv->Run(stop.ctx()); });
    if (!testutil::Eventually([this] { return !srv->Address().empty(); })) {
      throw std::runtime_error("worker server did not listen");
    }
  }
  ~ServedWorker() {
    stop.cancel()();
    thread.join();
  }

  std::string Endpoint() const { return "http://" + srv->Address(); }

  // Where the service takes the local queue from; tests may replace it.
  std::function<Result<std::shared_ptr<queue::MessageQueue>>()> getLocalMQ = [this] {
    return Result<std::shared_ptr<queue::MessageQueue>>(queue);
  };

  const std::string masterToken = "master-token-of-worker-1";
  std::shared_ptr<logging::Service> logs = logging::NewService("info", {}).value();
  std::shared_ptr<direct::DirectLocalMQ> queue;
  SyncWorker worker;
  std::optional<SyncWorker::RunningPhase> phase;
  std::unique_ptr<server::Server> srv;
  ScopedContext stop{WithCancel(Background())};
  std::jthread thread;
};

}  // namespace corvanesync::syncworker::testing
