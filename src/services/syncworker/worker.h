// The sync worker as its peers see it: the operations of the worker API
// and the phase in which it serves them. The worker runs tasks for its
// master; its direct-queue service hands the messages of its local queue to
// readers elsewhere and its status service reports shard status.
//
// Outside its running phase every operation fails with the 503 status error
// "worker not in running phase: service unavailable" (IsDirectMQTokenValid
// answers false) and does nothing. In the running phase they pass to the
// services; their errors are returned with a call stack.
//
// Thread-safe: the HTTP server calls the operations from its request
// threads at any time; the running flag is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "client/direct_mq.h"
#include "pkg/errors/error.h"
#include "pkg/runtime/clock.h"
#include "pkg/runtime/context.h"
#include "services/syncworker/direct_mq_service.h"
#include "services/syncworker/status_service.h"

namespace corvanesync::syncworker {

class SyncWorker {
 public:
  // Token expiry is measured on `clock`.
  explicit SyncWorker(Clock& clock = RealClock()) : directMQ_(clock) {}
  SyncWorker(const SyncWorker&) = delete;
  SyncWorker& operator=(const SyncWorker&) = delete;

  // The worker serves its API while one of these lives: made once every
  // service is initialized and every loop started, destroyed when the
  // loops have ended.
  class RunningPhase {
   public:
    explicit RunningPhase(SyncWorker& w) : w_(w) { w_.running_.store(1); }
    ~RunningPhase() { w_.running_.store(0); }
    RunningPhase(const RunningPhase&) = delete;
    RunningPhase& operator=(const RunningPhase&) = delete;

   private:
    SyncWorker& w_;
  };

  // The services, to be initialized before the running phase.
  directMQService& DirectMQ() { return directMQ_; }
  statusService& Statuses() { return statuses_; }

  // The direct-queue operations of the worker API.
  Status SetDirectMQTopicToken(const Context& ctx, const std::string& topic, const std::string& token, Duration ttl);
  Result<std::vector<client::DirectMQMessage>> GetDirectMQMessages(const Context& ctx, const std::string& topic);
  Status CommitDirectMQMessage(const Context& ctx, const std::string& topic, int64_t offset);
  bool IsDirectMQTokenValid(const std::string& topic, const std::string& token);

 private:
  // The 503 error outside the running phase.
  Status checkRunning() const;

  std::atomic<uint32_t> running_{0};
  directMQService directMQ_;
  statusService statuses_;
};

}  // namespace corvanesync::syncworker
