/*
 * Forwards direct-queue fetches and commits to the worker that holds the channel. Both calls take
 * the same path: the caller's token is read first, then the worker comes from the cache or from
 * the leader, then the call is made with that token, and a failure goes through forwardFailed,
 * which may drop the cached worker. Two endless loops run beside the requests, one refreshing the
 * list of masters and one removing workers that are no longer registered. Each loop feeds the
 * pause returned by one pass into the next, which is how repeated passes back off.
 */
#include "master/direct_mq_proxy.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/trigger/trigger.h"
#include "syncapi/errors.h"
#include "syncapi/server/server.h"

namespace corvanesync::syncmaster {

namespace {

// Multiplying by 1.5 gives a floating-point duration, hence the cast before clamping. 90 s grows
// to 135 s, and 250 s would give 375 s but is held at 300 s; anything that grows to less than 5 s
// is raised to 5 s.
Duration grownProxyDelay(Duration delay) {
  return std::clamp(std::chrono::duration_cast<Duration>(delay * 1.5), directMQProxyRetryDelay, directMQProxyMaxDelay);
}

// The caller's token, which the worker checks; a request without one is
// refused before anything is looked up.
Result<std::string> callerBearerToken(const Context& ctx) {
  const std::string* bearer = ctx.Value(server::AuthTokenBearer);
  // An empty token counts as none.
  if (bearer == nullptr || bearer->empty()) return Fail(syncapi::UnauthorizedError());
  return *bearer;
}

}  // namespace

bool isRemoveCacheEntryNeeded(const Error& err) {
  int code = 0;
  // An error without a status, such as one raised before any answer came, keeps the entry.
  if (!syncapi::IsStatusError(err, &code)) return false;
  return code == 400 || code == 401 || code == 404 || code == 412;
}

Status directMQProxyService::Initialize(logging::Service& logService, syncapi::Cacher& clientCache,
                                        directMQProxyMasterAPI& master) {
  log_ = logService.MustGetLogger("master.directmq.proxy");
  clientCache_ = &clientCache;
  master_ = &master;
  // Lookups and both loops use this pointer without a null check, so none of them may run unless
  // this step has succeeded.
  masterClient_ = CS_TRY(master.CreateMasterClient());
  return Ok();
}

// Needs two answers from the leader, the channel's tasks and then the registration of the assigned
// worker. The cache is written at the very end, so a lookup that fails at any step stores nothing
// and the next request asks again.
Result<syncapi::WorkerRegistration> directMQProxyService::askLeaderForWorker(const Context& ctx,
                                                                             const std::string& channel) {
  const logging::Logger log = logging::With(ctx, log_);
  log.Debug().Str("topic", channel).Msg("looking for task for channel");
  const std::shared_ptr<syncapi::MasterAPI> leader = masterClient_->Master();
  const std::vector<syncapi::TaskInfo> tasks = CS_TRY(leader->TasksByChannel(ctx, channel));
  if (tasks.empty()) {
    return Fail(errors::Wrap(syncapi::NotFoundError(), fmt::format("No task found for channel {}", channel)));
  }
  // With several tasks there is no telling which worker holds the channel's queue, so none is
  // picked.
  if (tasks.size() > 1) {
    return Fail(
        errors::Wrap(syncapi::PreconditionFailedError(), fmt::format("Multiple tasks found for channel {}", channel)));
  }
  const syncapi::TaskInfo& task = tasks.front();
  log.Debug().Str("topic", channel).Str("task", task.ID).Msg("checking task assignment");
  // Checked before the registration is requested, so the leader is not asked for a worker with an
  // empty ID.
  if (task.Assignment.WorkerID.empty()) {
    return Fail(
        errors::Wrap(syncapi::PreconditionFailedError(), fmt::format("Task for channel {} is not assigned", channel)));
  }
  auto worker = leader->RegisteredWorker(ctx, task.Assignment.WorkerID);
  if (!worker) {
    log.Debug().Err(worker.error()).Str("worker-id", task.Assignment.WorkerID).Msg("Failed find worker");
    return Fail(worker.error());
  }
  log.Debug().Str("worker-id", worker->ID).Str("worker-endpoint", worker->Endpoint).Msg("Found worker");
  // No lock spans the lookup and this store: two requests that miss at the same time both ask the
  // leader, and both store their answer.
  channelToWorker_.Set(channel, *worker);
  return worker;
}

Result<std::shared_ptr<syncapi::API>> directMQProxyService::getDirectMQWorkerForChannel(const Context& ctx,
                                                                                        const std::string& channel) {
  std::optional<syncapi::WorkerRegistration> worker = channelToWorker_.Get(channel);
  if (!worker) worker = CS_TRY(askLeaderForWorker(ctx, channel));
  // Whatever the cause, a failure to prepare the client becomes a 412 with the cause in its text.
  // It is returned without passing through forwardFailed, so this 412 does not drop the cached
  // worker.
  const auto clientFailed = [](const Error& err) {
    return errors::Wrap(syncapi::PreconditionFailedError(), fmt::format("GetClient failed: {}", err.Message()));
  };
  syncapi::TLSAuthentication tls;
  // The scheme of the registered endpoint decides. For other endpoints the CA is not asked for and
  // the TLS settings stay empty.
  if (worker->Endpoint.starts_with("https://")) {
    auto ca = master_->WorkerCACertificate(ctx);
    if (!ca) return Fail(clientFailed(ca.error()));
    tls.CACertificate = std::move(*ca);
  }
  // No credentials of its own: every call carries its caller's token, so
  // one client serves the worker for all of them.
  auto client = clientCache_->GetClient(syncapi::NewInternalEndpoints(syncapi::Endpoint{worker->Endpoint}),
                                        syncapi::NewAuthentication(std::move(tls), ""), false);
  if (!client) return Fail(clientFailed(client.error()));
  return *client;
}

void directMQProxyService::forwardFailed(const Context& ctx, const std::string& channel, const Error& err,
                                         std::string_view what) {
  // A cancelled call says nothing about the worker, so it is neither logged nor allowed to cost
  // the channel its entry.
  if (syncapi::IsCanceled(err)) return;
  const logging::Logger log = logging::With(ctx, log_);
  log.Debug().Err(err).Msg(what);
  if (!isRemoveCacheEntryNeeded(err)) return;
  log.Info().Err(err).Str("channel", channel).Msg("remove channel from cache");
  // The failed call itself is not repeated; the next request for the channel finds no entry and
  // asks the leader.
  channelToWorker_.Remove(channel);
}

Status directMQProxyService::GetDirectMQMessagesRaw(const Context& ctx, const std::string& channel,
                                                    const syncapi::RawAnswerSink& pass) {
  // Declared at function level because the limited context must live until the worker's call has
  // ended. The limit also covers the lookup at the leader: if that takes 20 s, 100 s remain for
  // the fetch.
  std::optional<ScopedContext> limited;
  if (!ctx.Deadline()) limited.emplace(WithTimeoutOn(ctx, directMQProxyFetchTimeout, clock_));
  const Context& call = limited ? limited->ctx() : ctx;
  std::string bearer = CS_TRY(callerBearerToken(call));
  auto worker = CS_TRY(getDirectMQWorkerForChannel(call, channel));
  Status st = worker->GetDirectMQMessagesRaw(syncapi::WithBearerToken(call, std::move(bearer)), channel, pass);
  // This may change the cache but not the error, which the caller gets as it came.
  if (!st) forwardFailed(call, channel, st.error(), "GetDirectMQMessages proxy failed");
  return st;
}

// Works on the caller's context directly, so without a deadline there the commit waits as long as
// the worker's call does.
Status directMQProxyService::CommitDirectMQMessage(const Context& ctx, const std::string& channel, int64_t offset) {
  std::string bearer = CS_TRY(callerBearerToken(ctx));
  auto worker = CS_TRY(getDirectMQWorkerForChannel(ctx, channel));
  Status st =
      worker->Worker()->CommitDirectMQMessage(syncapi::WithBearerToken(ctx, std::move(bearer)), channel, offset);
  if (!st) forwardFailed(ctx, channel, st.error(), "CommitDirectMQMessage proxy failed");
  return st;
}

Duration directMQProxyService::SynchronizeMasterEndpoints(const Context& ctx, Duration delay) {
  auto changed = masterClient_->SynchronizeMasterEndpoints(ctx);
  // Cancellation skips the warning and falls through to the grown pause, which does not matter:
  // the loop's wait then sees the ended context and returns.
  if (!changed && !syncapi::IsCanceled(changed.error())) {
    logging::With(ctx, log_).Warn().Err(changed.error()).Msg("SynchronizeMasterEndpoints failed");
    return directMQProxyRetryDelay;
  }
  // The first test asks whether the call succeeded, the second whether the list changed. Passes
  // without a change grow the pause from 90 s to 135 s, 202.5 s and then 300 s.
  if (changed && *changed) return directMQProxyChangedDelay;
  return grownProxyDelay(delay);
}

void directMQProxyService::RunSynchronizeMasterEndpoints(const Context& ctx) {
  // This is the input of the first pass, not a wait before it. If that pass finds no change, the
  // first wait is already 135 s.
  Duration delay = directMQProxyInitialDelay;
  for (;;) {
    delay = SynchronizeMasterEndpoints(ctx, delay);
    if (trigger::WaitWithContext(ctx, delay, clock_) == trigger::Action::ContextDone) return;
  }
}

Duration directMQProxyService::MaintainWorkerCache(const Context& ctx, Duration delay) {
  const logging::Logger log = logging::With(ctx, log_).With().Str("component", "RunMaintainWorkerCache").Build();
  // A failure here does not end the pass; the workers are still asked for through the endpoints
  // known so far.
  if (auto changed = masterClient_->SynchronizeMasterEndpoints(ctx); !changed) {
    log.Warn().Err(changed.error()).Msg("SynchronizeMasterEndpoints failed");
  }
  auto workers = masterClient_->Master()->RegisteredWorkers(ctx);
  // Without an answer the cache is left alone. Taking a failure for an empty list would make all
  // entries look obsolete.
  if (!workers) {
    if (!syncapi::IsCanceled(workers.error())) log.Warn().Err(workers.error()).Msg("RegisteredWorkers failed");
    return grownProxyDelay(delay);
  }
  channelToWorker_.removeObsoleteEntries(*workers);
  // One answer resets the pause to 5 s, however far earlier failures had grown it.
  return directMQProxyRetryDelay;
}

void directMQProxyService::RunMaintainWorkerCache(const Context& ctx) {
  // Failures grow the pause from the shortest one, not from the start-up
  // pause: a master that has just started is not yet leader, its first
  // pass fails, and until a pass the leader answers, every fetch for a
  // channel whose worker has gone (that of an agent killed and restored)
  // is sent to that worker. From the start-up pause the next pass would
  // come 135 s later.
  Duration delay = directMQProxyRetryDelay;
  for (;;) {
    // Failures in a row give pauses of 7.5 s, 11.25 s and so on up to 300 s.
    delay = MaintainWorkerCache(ctx, delay);
    if (trigger::WaitWithContext(ctx, delay, clock_) == trigger::Action::ContextDone) return;
  }
}

}  // namespace corvanesync::syncmaster
