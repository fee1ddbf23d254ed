// The leading master's message-queue service: it records every topic the
// master creates or makes sure of in its local direct queue in the topic
// registry (mq_registry.h) under mqRegistryKey, builds the queue
// configuration handed to a peer (the masters' endpoints, a fresh queue
// token, the CA certificate), and deletes the topics that nothing uses
// any more.
//
//   mqService mq({.mq = *localQueue, .agencyController = cluster, ...}, log);
//   CS_CHECK(mq.Initialize(leaderCtx));   // each time the master begins to lead
//   group.Go([&](const Context& c) { mq.RunDeleteTopicsLoop(c); return Ok(); });
//
// A topic is deleted only after two passes of the delete loop at least
// mqTopicUnusedGrace apart both found it unused, so that a topic just
// created for a task or a synchronization that does not refer to it yet
// survives; it is removed from the queue and the registry under the write
// lock, so no creation or ensure of the same topic interleaves.
//
// Every write is one transaction of a single sub-key operation,
// conditioned on the leadership and retried for up to
// access::agencyWriteTimeout; memory changes only after the write
// succeeded, topic by topic.
//
// Thread-safety: every method may be called from any thread. One
// reader-writer lock guards the registry, the queue connection and the
// delete loop's marks; registry updates hold the write lock across their
// agency writes. The delete loop asks the usage API while holding it: this
// lock comes before the task service's and the synchronization service's.
// Queue calls of creation run without the lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "base/logging/logger.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "cluster/access/agency_notify.h"
#include "cluster/access/agency_write.h"
#include "master/mq_registry.h"
#include "master/synchronization_apis.h"
#include "queue/mqueue.h"
#include "syncapi/direct_mq.h"
#include "syncapi/endpoint.h"
#include "syncapi/mq_config.h"

namespace corvanesync::syncmaster {

// How long a topic must have been found unused before it is deleted.
inline constexpr Duration mqTopicUnusedGrace = std::chrono::seconds(60);
// The delete loop's pause: the grace after a pass that found unused
// topics, else growing by half up to the maximum.
inline constexpr Duration mqDeleteTopicsMaxDelay = std::chrono::seconds(900);
// Random characters after a topic's prefix.
inline constexpr size_t mqTopicRandomLength = 20;

// The token service, as the message-queue service asks it.
class mqDirectMQAPI {
 public:
  virtual ~mqDirectMQAPI() = default;
  virtual Result<syncapi::DirectMQToken> CreateDirectMQToken(const Context& ctx) = 0;
  virtual Result<syncapi::DirectMQToken> RenewDirectMQToken(const Context& ctx, const std::string& token) = 0;
  virtual std::vector<std::string> ValidTokensWithoutParent() = 0;
};

// The master: whether a task or a synchronization still refers to a topic.
class mqTopicUsageAPI {
 public:
  virtual ~mqTopicUsageAPI() = default;
  virtual bool IsTopicInUse(const std::string& topic) = 0;
};

// Each must outlive the service.
struct mqServiceDependencies {
  // The master's local direct queue.
  queue::MessageQueue& mq;
  access::AgencyController& agencyController;
  // The masters' endpoints (internal: for the cluster's own servers).
  std::function<syncapi::Endpoint(bool internal)> getLocalMasterEndpoint;
  // The masters' CA certificate; empty without TLS.
  std::function<Result<std::string>()> getCACertificate;
  mqDirectMQAPI& directMQAPI;
  mqTopicUsageAPI& topicUsageAPI;
};

class mqService : public synchronizationMQAPI {
 public:
  // `log` is "master.mq". The delete loop's marks and waits are on `clock`.
  mqService(mqServiceDependencies deps, logging::Logger log, Clock& clock = RealClock());
  mqService(const mqService&) = delete;
  mqService& operator=(const mqService&) = delete;

  // Called each time the master begins to lead: loads the stored registry
  // (retried for up to agencyReadTimeout) and makes it the live one;
  // stamps version "0.1" on one that has another or none.
  Status Initialize(const Context& ctx);

  // The masters' endpoints, a new queue token with its TTL and the CA.
  Result<syncapi::MessageQueueConfigExt> CreateMessageQueueConfig(const Context& ctx) override;
  // The token service's renewal of a configuration's token.
  Result<syncapi::DirectMQToken> RenewDirectMQToken(const Context& ctx, const std::string& token) override {
    return directMQAPI_.RenewDirectMQToken(ctx, token);
  }
  // The token service's tokens of configurations handed out that live.
  std::vector<std::string> ValidTokensWithoutParent() override { return directMQAPI_.ValidTokensWithoutParent(); }
  // `prefix` and mqTopicRandomLength random letters and digits, created in
  // the queue and registered.
  Result<std::string> CreateMessageQueueTopic(const Context& ctx, const std::string& prefix) override;
  // Creates and registers the topic unless it is registered already.
  Status EnsureMessageQueueTopic(const Context& ctx, const std::string& topic) override;

  // Deletes unused topics (see above) until ctx ends.
  void RunDeleteTopicsLoop(const Context& ctx);
  // One pass of that loop, after a pause of `delay`; the next pause:
  // mqTopicUnusedGrace while some registered topic is unused, else `delay`
  // grown by half, within [mqTopicUnusedGrace, mqDeleteTopicsMaxDelay].
  // A failed deletion or registry update is logged and tried again on the
  // next pass.
  Duration DeleteUnusedTopics(const Context& ctx, Duration delay);

  // A copy of the live registry.
  MQRegistry Registry() const;

 private:
  // From a copy of the registry: the topics to add (true) or remove.
  using registryUpdate = std::function<std::pair<bool, std::vector<std::string>>(MQRegistry&)>;

  Result<MQRegistry> loadRegistry(const Context& ctx);
  // The connection and whether it was made now; called with mutex_ held.
  std::pair<std::shared_ptr<queue::MessageQueueConnection>, bool> connectionLocked();
  std::pair<std::shared_ptr<queue::MessageQueueConnection>, bool> getConnection();
  void resetConnectionLocked();
  void resetConnection();
  // Creates the topic in the queue and registers it.
  Status createAndRegister(const Context& ctx, const std::string& topic, std::string_view what);
  // Writes each listed topic's push or erase in turn, and applies it to
  // memory after its write; stops at the first failed write.
  Status updateRegistry(const Context& ctx, const registryUpdate& update);
  Status updateRegistryLocked(const Context& ctx, const registryUpdate& update);
  Status updateAgencyRegistry(const Context& ctx, const access::KeyChangers& changes);

  queue::MessageQueue& mq_;
  access::AgencyController& agencyController_;
  const std::function<syncapi::Endpoint(bool)> getLocalMasterEndpoint_;
  const std::function<Result<std::string>()> getCACertificate_;
  mqDirectMQAPI& directMQAPI_;
  mqTopicUsageAPI& topicUsageAPI_;
  const logging::Logger log_;
  Clock& clock_;
  const std::shared_ptr<access::AgencyMetricsNotifier> agencySaveNotifier_;

  mutable std::shared_mutex mutex_;
  std::shared_ptr<queue::MessageQueueConnection> mqConn_;  // guarded by mutex_; null until used
  MQRegistry registry_;                                    // guarded by mutex_
  // Registered topics found unused, since when; guarded by mutex_.
  std::map<std::string, MonoTime> unusedSince_;
};

}  // namespace corvanesync::syncmaster
