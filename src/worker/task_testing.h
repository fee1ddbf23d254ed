// Test helpers for the worker's services: a task worker that runs until it
// is stopped or told to end, a cluster service that only keeps its
// secret, and a logging service that keeps every line. Included by tests
// only.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/errors/error.h"
#include "base/logging/service.h"
#include "base/runtime/context.h"
#include "base/runtime/event.h"
#include "worker/task_workers.h"

namespace corvanesync::syncworker::testing {

class FakeTaskWorker final : public syncapi::TaskWorker {
 public:
  explicit FakeTaskWorker(syncapi::CommonConfig config) : config(std::move(config)) {}

  Status CleanUp(const Context&) override {
    ++cleanUps;
    if (failCleanUps.load()) return Fail(errors::New("clean-up refused"));
    return Ok();
  }
  Status RenewTokens(const Context&) override {
    ++renewals;
    return Ok();
  }
  // Ends with the error given to End, or with the context's error once
  // stopped; winds down through the controller as a shard task does.
  Status Run() override {
    WaitAny({ended_, stop_.ctx().Done()});
    config.TaskController->RemoveTaskFromInitialSyncQueue(config.TaskID);
    Status result = ended_.Signaled() ? endWith_ : Status(Fail(stop_.ctx().Err()));
    returned.store(true);
    runDone_.Signal();
    return result;
  }
  void Stop(bool waitUntilFinished) override {
    stopCalls.fetch_add(1);
    stop_.cancel()();
    if (waitUntilFinished) WaitAny({runDone_});
  }
  // Makes Run return `result`.
  void End(Status result) {
    endWith_ = std::move(result);
    ended_.Signal();
  }

  syncapi::CommonConfig config;
  std::atomic<int> cleanUps{0};
  std::atomic<int> renewals{0};
  std::atomic<int> stopCalls{0};
  std::atomic<bool> failCleanUps{false};
  std::atomic<bool> returned{false};

 private:
  ScopedContext stop_{WithCancel(Background())};
  Event ended_;
  Status endWith_ = Ok();
  Event runDone_;
};

class FakeCluster final : public Cluster {
 public:
  void SetJWTSecret(const std::string& secret) override {
    std::lock_guard lock(mu_);
    secret_ = secret;
    secret_.erase(0, secret_.find_first_not_of(" \t\r\n"));
    secret_.erase(secret_.find_last_not_of(" \t\r\n") + 1);
  }
  std::string GetJWTSecret() const override {
    std::lock_guard lock(mu_);
    return secret_;
  }

 private:
  mutable std::mutex mu_;
  std::string secret_;  // guarded by mu_
};

// A logging service whose every logger writes into one memory writer.
class MemoryLogs final : public logging::Service {
 public:
  logging::Logger GetRootLogger() override { return logging::NewLogger({logging::Output{.writer = writer}}); }
  logging::Logger MustGetLogger(std::string_view) override { return GetRootLogger(); }
  void MustSetLevel(std::string_view, std::string_view) override {}
  Status RotateLogFiles() override { return Ok(); }
  bool Has(std::string_view text) const {
    for (const std::string& l : lines->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::shared_ptr<logging::MemoryWriter> lines = std::make_shared<logging::MemoryWriter>();
  // What the loggers write to: `lines`, or a writer that a test puts in
  // front of it before the first logger is made.
  std::shared_ptr<logging::Writer> writer = lines;
};

}  // namespace corvanesync::syncworker::testing
