/*
 * Creates and deletes topics in the direct queue and keeps a registry of them, in memory and in
 * the agency. A new topic goes to the queue first, then to the agency, then into registry_;
 * deletion takes the same path. The mutex guards registry_, the shared connection and the times
 * since when topics have been unused. Methods ending in Locked expect the caller to hold it
 * exclusively. Initialize replaces the registry in memory with the stored one, so it belongs
 * before any other work.
 */
#include "master/mq_service.h"

#include <algorithm>

#include "base/logging/service.h"
#include "base/retry/retry.h"
#include "base/trigger/trigger.h"
#include "base/utils/duration.h"
#include "base/utils/random_text.h"
#include "driver/v1/agency/agency.h"
#include "master/agency_keys.h"
#include "master/metrics.h"

namespace corvanesync::syncmaster {

namespace {

void countMQRegistryLoad(std::string_view result, std::string_view kind) {
  mqStorageCounters->WithLabelValues("load", result, kind).Inc();
}

// The adding change of creation and ensure.
std::pair<bool, std::vector<std::string>> addMQTopic(const MQRegistry& copy, const std::string& topic) {
  // An empty list makes updateRegistryLocked write nothing and succeed. This covers two ensure
  // calls for one topic that both got past the first check: the second finds the topic already
  // registered.
  if (copy.Exists(topic)) return {true, {}};
  return {true, {topic}};
}

}  // namespace

mqService::mqService(mqServiceDependencies deps, logging::Logger log, Clock& clock)
    : mq_(deps.mq),
      agencyController_(deps.agencyController),
      getLocalMasterEndpoint_(std::move(deps.getLocalMasterEndpoint)),
      getCACertificate_(std::move(deps.getCACertificate)),
      directMQAPI_(deps.directMQAPI),
      topicUsageAPI_(deps.topicUsageAPI),
      log_(std::move(log)),
      clock_(clock),
      agencySaveNotifier_(access::NewAgencySaveNotify(mqStorageCounters, "failed to update MQ registry")) {}

// Loads the registry with retries, installs it, and writes the structure version if the stored one
// differs or is absent.
Status mqService::Initialize(const Context& ctx) {
  log_.Info().Msg("Loading existing MQ registry...");
  MQRegistry loaded;
  CS_CHECK(retry::RetryWithContext(
      ctx,
      [&](const Context& attempt) -> Status {
        loaded = CS_TRY(loadRegistry(attempt));
        return Ok();
      },
      agencyReadTimeout));
  // Has to be read before loaded is moved from below.
  const bool stamped = loaded.StructureVersion == mqRegistryStructureVersion;
  {
    std::unique_lock lock(mutex_);
    registry_ = std::move(loaded);
    // Times noted for the previous registry no longer count, so every topic gets a full grace
    // after a load.
    unusedSince_.clear();
  }
  if (stamped) return Ok();
  auto version = CS_TRY(driver::agency::ValueOf(std::string(mqRegistryStructureVersion)));
  // Touches only the version sub-key and leaves the stored topics alone.
  return access::UpdateAgencyRetry(
      ctx, {driver::agency::NewKeySet(mqRegistryKeyStructureVersion, std::move(version), Duration::zero())},
      [this](const Context& c, const access::KeyChangers& k) { return updateAgencyRegistry(c, k); });
}

// Counts each outcome once: no client, key absent, read failed, or record read.
Result<MQRegistry> mqService::loadRegistry(const Context& ctx) {
  const logging::Logger log = logging::With(ctx, log_);
  auto agency = agencyController_.Agency(ctx);
  if (!agency) {
    access::AgencyTracker().Track(log, agency.error());
    countMQRegistryLoad("failure", "client");
    return Fail(agency.error());
  }
  MQRegistry stored;
  if (auto st = (*agency)->ReadKey(ctx, mqRegistryKey, stored); !st) {
    // An absent key is a valid empty registry, not an error, so the retry in Initialize ends here.
    if (driver::agency::IsKeyNotFound(st.error())) {
      countMQRegistryLoad("success", "empty");
      log.Debug().Msg("Read empty MQ registry");
      return MQRegistry{};
    }
    access::AgencyTracker().Track(log, st.error());
    log.Error().Err(st.error()).Msg("Failed to read MQ registry");
    countMQRegistryLoad("failure", "readkey");
    return Fail(st.error());
  }
  countMQRegistryLoad("success", "non-empty");
  log.Debug().Msg("Read valid MQ registry");
  return stored;
}

// Returns a copy, so the caller can use it without the lock.
MQRegistry mqService::Registry() const {
  std::shared_lock lock(mutex_);
  return registry_;
}

// The second value tells whether the connection was made by this call. The caller must hold mutex_
// exclusively, since mqConn_ may be assigned.
std::pair<std::shared_ptr<queue::MessageQueueConnection>, bool> mqService::connectionLocked() {
  if (mqConn_) return {mqConn_, false};
  mqConn_ = mq_.Connect();
  return {mqConn_, true};
}

std::pair<std::shared_ptr<queue::MessageQueueConnection>, bool> mqService::getConnection() {
  std::unique_lock lock(mutex_);
  return connectionLocked();
}

// Clears the member so that the next use connects anew. Callers that still hold the old shared
// pointer keep a live object, though a closed one.
void mqService::resetConnectionLocked() {
  if (!mqConn_) return;
  std::shared_ptr<queue::MessageQueueConnection> old = std::move(mqConn_);
  mqConn_ = nullptr;
  old->Close();
}

void mqService::resetConnection() {
  std::unique_lock lock(mutex_);
  resetConnectionLocked();
}

// The lock is not held during the queue call. If that call fails, the connection is dropped and
// the registry stays as it was.
Status mqService::createAndRegister(const Context& ctx, const std::string& topic, std::string_view what) {
  auto [conn, isNew] = getConnection();
  logging::With(ctx, log_).Debug().Bool("new-connection", isNew).Str("topic", topic).Msg(what);
  if (Status st = conn->CreateTopic(ctx, topic); !st) {
    resetConnection();
    return st;
  }
  return updateRegistry(ctx, [&topic](MQRegistry& copy) { return addMQTopic(copy, topic); });
}

Result<std::string> mqService::CreateMessageQueueTopic(const Context& ctx, const std::string& prefix) {
  std::string topic = prefix + utils::RandomAlphanumeric(mqTopicRandomLength);
  CS_CHECK(createAndRegister(ctx, topic, "create MQ topic"));
  return topic;
}

Status mqService::EnsureMessageQueueTopic(const Context& ctx, const std::string& topic) {
  {
    std::shared_lock lock(mutex_);
    // A known topic costs neither a queue call nor an agency write, and the shared lock lets such
    // checks run side by side.
    if (registry_.Exists(topic)) return Ok();
  }
  return createAndRegister(ctx, topic, "ensure MQ topic");
}

Status mqService::updateRegistry(const Context& ctx, const registryUpdate& update) {
  std::unique_lock lock(mutex_);
  return updateRegistryLocked(ctx, update);
}

// The update works on a copy and only names the topics to add or erase; its edits to the copy are
// discarded.
Status mqService::updateRegistryLocked(const Context& ctx, const registryUpdate& update) {
  MQRegistry copy = registry_;
  const auto [add, topics] = update(copy);
  // One write per topic, with memory following only after the agency has accepted it. If the
  // second of three topics fails, the first is changed in both places and the other two in
  // neither.
  for (const std::string& topic : topics) {
    const std::shared_ptr<const driver::agency::KeyChanger> change =
        add ? driver::agency::NewKeyArrayPush(mqRegistryKeyTopics, topic)
            : driver::agency::NewKeyArrayErase(mqRegistryKeyTopics, topic);
    CS_CHECK_WRAP(access::UpdateAgencyRetry(
                      ctx, {change},
                      [this](const Context& c, const access::KeyChangers& k) { return updateAgencyRegistry(c, k); }),
                  "UpdateAgencyRetry failed");
    if (add) {
      registry_.AddTopic(topic);
    } else {
      registry_.RemoveTopics({topic});
    }
  }
  return Ok();
}

Status mqService::updateAgencyRegistry(const Context& ctx, const access::KeyChangers& changes) {
  return access::WriteTransaction(ctx, changes, agencyController_, agencySaveNotifier_.get(), access::AgencyTracker(),
                                  logging::With(ctx, log_));
}

// Gathers the endpoints, a fresh token and the CA certificate. A failure of either of the last two
// returns before any config is built.
Result<syncapi::MessageQueueConfigExt> mqService::CreateMessageQueueConfig(const Context& ctx) {
  syncapi::Endpoint endpoints = getLocalMasterEndpoint_(false);
  syncapi::DirectMQToken token = CS_TRY(directMQAPI_.CreateDirectMQToken(ctx));
  std::string ca = CS_TRY(getCACertificate_());
  syncapi::MessageQueueConfigExt config;
  config.Endpoints = std::move(endpoints);
  config.Authentication.ClientToken = std::move(token.Token);
  config.Authentication.CACertificate = std::move(ca);
  config.TokenTTL = token.TokenTTL;
  logging::With(ctx, log_)
      .Info()
      .Strs("endpoints", config.Endpoints.Entries())
      .Str("ttl", utils::FormatDuration(config.TokenTTL))
      .Msg("Returning MQ config");
  return config;
}

// Does one cleaning pass and returns how long to wait before the next. The delay passed in matters
// only when no topic is unused.
Duration mqService::DeleteUnusedTopics(const Context& ctx, Duration delay) {
  const logging::Logger log = logging::With(ctx, log_);
  // Held for the whole pass, queue and agency calls included, so no topic can be registered or
  // removed meanwhile.
  std::unique_lock lock(mutex_);
  const MonoTime now = clock_.Monotonic();
  // Rebuilt on each pass, so a topic that is in use again or has left the registry loses its time.
  // If it falls unused later, its grace starts over.
  std::map<std::string, MonoTime> unused;
  std::vector<std::string> candidates;
  for (const std::string& topic : registry_.TopicNames) {
    if (topicUsageAPI_.IsTopicInUse(topic)) continue;
    auto seen = unusedSince_.find(topic);
    const MonoTime since = seen == unusedSince_.end() ? now : seen->second;
    unused.emplace(topic, since);
    // A topic first seen unused now has waited zero. One first seen exactly a grace ago already
    // qualifies.
    if (now - since >= mqTopicUnusedGrace) candidates.push_back(topic);
  }
  unusedSince_ = std::move(unused);
  if (unusedSince_.empty()) {
    log.Debug().Msg("no topics to delete");
    // With nothing unused, the wait grows by half each pass, within these bounds. The cast is
    // needed because multiplying by 1.5 gives a floating-point duration.
    return std::clamp(std::chrono::duration_cast<Duration>(delay * 1.5), mqTopicUnusedGrace, mqDeleteTopicsMaxDelay);
  }
  // Topics found unused for the first time are looked at again after the
  // grace.
  if (candidates.empty()) return mqTopicUnusedGrace;
  // getConnection would lock mutex_ a second time and deadlock. On failure the noted times remain,
  // so the same topics are due again on the next pass.
  if (Status st = connectionLocked().first->DeleteTopics(candidates); !st) {
    resetConnectionLocked();
    log.Warn()
        .Err(errors::Wrap(st.error(), "DeleteTopics failed"))
        .Strs("topics", candidates)
        .Msg("Failed to delete MQ topics. Retrying later");
    return mqTopicUnusedGrace;
  }
  if (Status st = updateRegistryLocked(ctx,
                                       [&candidates](MQRegistry& copy) {
                                         // False asks for an erase. RemoveTopics returns the
                                         // candidates found in the copy, and those are then erased
                                         // one at a time.
                                         return std::pair{false, copy.RemoveTopics(candidates)};
                                       });
      !st) {
    log.Warn()
        .Err(st.error())
        .Int("topics", candidates.size())
        .Msg("Failed to update MQ registry after deleting topics.");
    return mqTopicUnusedGrace;
  }
  log.Info().Strs("topics", candidates).Msg("Delete obsolete MQ topics.");
  return mqTopicUnusedGrace;
}

// The first pass runs at once. Each returned delay is both the wait and the input of the next
// pass, which is how the idle wait grows.
void mqService::RunDeleteTopicsLoop(const Context& ctx) {
  Duration delay = mqTopicUnusedGrace;
  for (;;) {
    delay = DeleteUnusedTopics(ctx, delay);
    if (trigger::WaitWithContext(ctx, delay, clock_) == trigger::Action::ContextDone) return;
  }
}

}  // namespace corvanesync::syncmaster
