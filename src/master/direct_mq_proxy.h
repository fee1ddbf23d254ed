// The direct-queue proxy, on every master, leader or not: a subscriber
// that learnt a topic's endpoint (the masters) and token from the token
// service sends its fetches and commits to a master, and the proxy passes
// each on to the worker whose local queue holds the topic, with the
// caller's own bearer token, and hands back the worker's answer. The
// worker checks the token; the proxy only routes. A fetch's answer, which
// may carry tens of megabytes, is passed on as the worker's bytes while
// they arrive, never decoded, encoded again or held whole on the way; a
// failed call's error is the client's (the worker's status and message),
// as for any other operation.
//
//   directMQProxyService proxy;
//   CS_CHECK(proxy.Initialize(*logs, clientCache, master));   // at the start of the master's Run
//   group.Go([&](const Context& c) { proxy.RunSynchronizeMasterEndpoints(c); return Ok(); });
//   group.Go([&](const Context& c) { proxy.RunMaintainWorkerCache(c); return Ok(); });
//
// The worker of a channel is asked of the leader (through the masters'
// client, which forwards to it: the channel's one task, then its worker's
// registration) and cached per channel, so a fetch for a known channel is
// one forwarded call. A forwarded call answered 400, 401, 404 or 412 drops
// the channel's entry (the task may have moved); any other failure keeps
// it. A worker's client comes from the client cache without credentials:
// one client per worker however many tokens callers bring, each call
// carrying its caller's token.
//
// Thread-safe after Initialize: requests and both loops share the masters'
// client (which guards its own endpoint list) and the cache (which has its
// own lock); no lock is held across a remote call.
#pragma once

#include <memory>
#include <string>

#include "base/errors/error.h"
#include "base/logging/logger.h"
#include "base/logging/service.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "master/direct_mq_proxy_cache.h"
#include "syncapi/client/client_cache.h"
#include "syncapi/client/rest_client.h"
#include "syncapi/peer_api.h"
#include "syncapi/raw_answer.h"

namespace corvanesync::syncmaster {

// The limit of a forwarded fetch whose caller set none.
inline constexpr Duration directMQProxyFetchTimeout = std::chrono::seconds(120);
// The loops' pauses: the shortest (after a failure of the endpoint loop,
// after an answer of the cache loop, and the one the cache loop's
// failures grow from), after a change of the masters' list, the endpoint
// loop's first and the longest.
inline constexpr Duration directMQProxyRetryDelay = std::chrono::seconds(5);
inline constexpr Duration directMQProxyChangedDelay = std::chrono::milliseconds(7500);
inline constexpr Duration directMQProxyInitialDelay = std::chrono::seconds(90);
inline constexpr Duration directMQProxyMaxDelay = std::chrono::seconds(300);

// The master, as the proxy asks it.
class directMQProxyMasterAPI {
 public:
  virtual ~directMQProxyMasterAPI() = default;
  // A new client towards the masters' endpoints as this master knows them,
  // authenticated with the masters' JWT secret; a follower passes its
  // calls on to the leader.
  virtual Result<std::shared_ptr<syncapi::API>> CreateMasterClient() = 0;
  // The CA of the workers' server certificates, asked for each call to a
  // worker that serves TLS: it should come from memory.
  virtual Result<std::string> WorkerCACertificate(const Context& ctx) = 0;
};

class directMQProxyService final {
 public:
  // Fetch limits and the loops' pauses are on `clock`.
  explicit directMQProxyService(Clock& clock = RealClock()) : clock_(clock) {}
  directMQProxyService(const directMQProxyService&) = delete;
  directMQProxyService& operator=(const directMQProxyService&) = delete;

  // Called once, before anything else; both references must outlive the
  // proxy. The master's client error is returned.
  Status Initialize(logging::Service& logService, syncapi::Cacher& clientCache, directMQProxyMasterAPI& master);

  // The channel's pending messages at its worker, fetched with the bearer
  // token of the request (server::AuthTokenBearer; none: 401, nothing
  // forwarded), within directMQProxyFetchTimeout unless ctx has a
  // deadline: the worker's 200 answer is handed to `pass` as it arrives.
  // Errors: the leader's; 404 "No task found for channel <c>"; 412
  // "Multiple tasks found for channel <c>", "Task for channel <c> is not
  // assigned", "GetClient failed: ..."; the worker's as it answered;
  // those of `pass`.
  Status GetDirectMQMessagesRaw(const Context& ctx, const std::string& channel, const syncapi::RawAnswerSink& pass);
  // The same for a commit, with no limit of its own.
  Status CommitDirectMQMessage(const Context& ctx, const std::string& channel, int64_t offset);

  // Keep the masters' client's endpoint list in step with the masters'
  // own, until ctx ends.
  void RunSynchronizeMasterEndpoints(const Context& ctx);
  // One pass of that loop; the next pause: directMQProxyChangedDelay after
  // a change, directMQProxyRetryDelay after a failure, else `delay` grown
  // by half within [directMQProxyRetryDelay, directMQProxyMaxDelay].
  Duration SynchronizeMasterEndpoints(const Context& ctx, Duration delay);

  // Drop the entries of workers no longer registered, until ctx ends; the
  // first pass runs at once, and failures from the first on grow the pause
  // from directMQProxyRetryDelay.
  void RunMaintainWorkerCache(const Context& ctx);
  // One pass of that loop; the next pause: directMQProxyRetryDelay after
  // the leader answered, else `delay` grown by half within
  // [directMQProxyRetryDelay, directMQProxyMaxDelay].
  Duration MaintainWorkerCache(const Context& ctx, Duration delay);

 private:
  // The client of the channel's worker, from the cache or the leader.
  Result<std::shared_ptr<syncapi::API>> getDirectMQWorkerForChannel(const Context& ctx, const std::string& channel);
  Result<syncapi::WorkerRegistration> askLeaderForWorker(const Context& ctx, const std::string& channel);
  // Logs a failed forwarded call and drops the channel's entry when the
  // answer says the channel is not (or no longer) the worker's.
  void forwardFailed(const Context& ctx, const std::string& channel, const Error& err, std::string_view what);

  Clock& clock_;
  logging::Logger log_;
  std::shared_ptr<syncapi::API> masterClient_;
  syncapi::Cacher* clientCache_ = nullptr;
  directMQProxyMasterAPI* master_ = nullptr;
  channelToWorkerCache channelToWorker_;
};

// The answer drops the channel's cache entry: 400, 401, 404 or 412.
bool isRemoveCacheEntryNeeded(const Error& err);

}  // namespace corvanesync::syncmaster
