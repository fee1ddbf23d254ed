// The leading master's direct-queue token service: it issues, renews,
// clones, validates and expires the queue tokens of direct_mq_tokens.h,
// keeping them in the agency under directMQTokensKey so that they outlive
// a change of leader, and it answers a subscriber's request for a topic's
// endpoint with a fresh topic token that the topic's worker is told to
// accept.
//
//   directMQService tokens({.agencyController = cluster, .master = master, .tasks = tasks, .workers = workers},
//                          log, tokenTTL);
//   CS_CHECK(tokens.Initialize(leaderCtx));   // each time the master begins to lead
//   group.Go([&](const Context& c) { tokens.RemoveExpiredTokenLoop(c); return Ok(); });
//
// Every write is one transaction of single sub-keys below
// directMQTokensKey, conditioned on the leadership and retried for up to
// access::agencyWriteTimeout but not after a failed precondition; memory
// changes only after the write succeeded, so memory never holds a token
// the agency lacks.
//
// Thread-safety: every method may be called from any thread. One
// reader-writer lock guards the list; create, renew and clone hold its
// write lock across their agency write, so they are serialised. The
// removal loop writes without it, on a copy, and applies a successful
// removal under it. GetDirectMQTopicEndpoint takes none.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/logging/logger.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "cluster/access/agency_notify.h"
#include "cluster/access/agency_write.h"
#include "master/direct_mq_tokens.h"
#include "master/mq_service.h"
#include "master/synchronization_state.h"
#include "syncapi/client/rest_client.h"
#include "syncapi/direct_mq.h"
#include "syncapi/endpoint.h"
#include "syncapi/task_records.h"

namespace corvanesync::syncmaster {

// The pause before a failed removal of expired tokens is tried again.
inline constexpr Duration directMQRemovalRetryDelay = std::chrono::seconds(1);

// The master, as the token service asks it.
class directMQMasterAPI {
 public:
  virtual ~directMQMasterAPI() = default;
  // The masters' CA certificate (empty without TLS).
  virtual Result<std::string> CACertificate() = 0;
  // The state of the shard that uses the channel, when the synchronization
  // service knows one.
  virtual std::optional<ShardSynchronizationState> GetShardStateByChannel(const std::string& channel,
                                                                          const std::string& database,
                                                                          const std::string& collection,
                                                                          int64_t shardIndex) = 0;
  // The endpoints under which peers (internal: the cluster's own servers)
  // reach the masters.
  virtual syncapi::Endpoint LocalMasterEndpoints(bool internal) = 0;
};

// The task service, as the token service asks it.
class directMQTaskAPI {
 public:
  virtual ~directMQTaskAPI() = default;
  virtual std::vector<syncapi::TaskInfo> TasksByChannel(const std::string& channel) const = 0;
};

// The worker service, as the token service asks it.
class directMQWorkerAPI {
 public:
  virtual ~directMQWorkerAPI() = default;
  // The CA of the workers' server certificates.
  virtual std::string CACertificate() const = 0;
  virtual Result<std::shared_ptr<syncapi::API>> WorkerClient(const Context& ctx, const std::string& workerID) = 0;
};

// The same for every leadership of the master; each must outlive the
// service.
struct directMQServiceDependencies {
  access::AgencyController& agencyController;
  directMQMasterAPI& master;
  directMQTaskAPI& tasks;
  directMQWorkerAPI& workers;
};

class directMQService final : public mqDirectMQAPI {
 public:
  // `log` is "master.directmq"; `tokenTTL` the lifetime of new and renewed
  // queue tokens and of topic tokens. Expiries are read on `clock`, which
  // also paces the removal loop.
  directMQService(directMQServiceDependencies deps, logging::Logger log, Duration tokenTTL, Clock& clock = RealClock());
  directMQService(const directMQService&) = delete;
  directMQService& operator=(const directMQService&) = delete;

  // Called each time the master begins to lead: loads the stored list
  // (retried for up to agencyReadTimeout) and makes it the live one;
  // stamps version "0.2" on a list that has another or none.
  Status Initialize(const Context& ctx);

  // A new queue token living tokenTTL.
  Result<syncapi::DirectMQToken> CreateDirectMQToken(const Context& ctx) override;
  // The same token, living tokenTTL from now (its parent kept). 404 for an
  // unknown token, 400 for an expired one.
  Result<syncapi::DirectMQToken> RenewDirectMQToken(const Context& ctx, const std::string& token) override;
  // A new token under `token`, expiring with it; its TTL is the time left.
  // 404 for an unknown parent, 400 for an expired one.
  Result<syncapi::DirectMQToken> CloneDirectMQToken(const Context& ctx, const std::string& token);
  bool IsDirectMQTokenValid(const std::string& token);
  // The token without a parent that `token` descends from (itself when it
  // has none); empty when none is held (DirectMQTokenList::RootOf).
  std::string RootToken(const std::string& token) const;
  // The tokens handed out with a queue configuration (no parent) that
  // are held and have not expired.
  std::vector<std::string> ValidTokensWithoutParent() override;

  // Where a subscriber reads the channel: the masters' endpoints and CA,
  // and a fresh topic token (not stored here) that the worker running the
  // channel's one task now accepts for the channel in place of any earlier
  // one (direct_mq_topic_endpoint.cpp). Errors: 404 "shard's status
  // <status>" when no task uses the channel but the synchronization service
  // knows its shard, else 404 "not found"; 412 "Multiple tasks found for
  // channel <c>", "Task for channel <c> is not assigned", "Cannot create
  // worker API: ...", "Cannot create token: ...", "Cannot prepare worker:
  // ..."; the CA's error.
  Result<syncapi::DirectMQTopicEndpoint> GetDirectMQTopicEndpoint(const Context& ctx, const std::string& channel,
                                                                  const std::string& database,
                                                                  const std::string& collection, int64_t shardIndex);

  // Removes expired tokens and their orphaned descendants from agency and
  // memory at the earliest expiry (directMQRemovalRetryDelay after a
  // failed write), until ctx ends.
  void RemoveExpiredTokenLoop(const Context& ctx);

  // A copy of the live list.
  DirectMQTokenList TokenList() const;

 private:
  using tokenOperation = std::function<Result<DirectMQTokenChange>(const DirectMQTokenList&)>;

  // One read of the stored list; an absent key is an empty list.
  Result<DirectMQTokenList> loadDirectMQTokens(const Context& ctx);
  // The one way a token is stored: the operation reads the list under the
  // write lock; its entry is written, and only then put into memory.
  Result<DirectMQTokenChange> updateTokenList(const Context& ctx, const tokenOperation& operation);
  Status changeAgencyTokens(const Context& ctx, const access::KeyChangers& changes);
  Status removeDirectMQTokens(const Context& ctx, const access::KeyChangers& changes);

  access::AgencyController& agencyController_;
  directMQMasterAPI& master_;
  directMQTaskAPI& tasks_;
  directMQWorkerAPI& workers_;
  const logging::Logger log_;
  const Duration tokenTTL_;
  Clock& clock_;
  const std::shared_ptr<access::AgencyMetricsNotifier> agencySaveNotifier_;
  const std::shared_ptr<access::AgencyMetricsNotifier> agencyDeleteNotifier_;

  mutable std::shared_mutex mutex_;
  DirectMQTokenList tokenList_;  // guarded by mutex_
};

}  // namespace corvanesync::syncmaster
