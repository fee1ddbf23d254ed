/*
 * Issues, renews, clones and expires the tokens for direct queues, keeping one list both in memory
 * and in the agency. Initialize loads the stored list and belongs before the other calls, because
 * it replaces the list in memory as a whole. Token changes then go through updateTokenList, which
 * writes to the agency first and to memory second, while checks and lookups read memory alone.
 * RemoveExpiredTokenLoop deletes in the same order until its context is done. The list is guarded
 * by the reader-writer lock mutex_.
 */
#include "master/direct_mq_service.h"

#include "base/logging/service.h"
#include "base/retry/retry.h"
#include "base/trigger/trigger.h"
#include "driver/v1/agency/agency.h"
#include "master/agency_keys.h"
#include "master/metrics.h"

namespace corvanesync::syncmaster {

namespace {

void countDirectMQTokensLoad(std::string_view result, std::string_view kind) {
  directMQStorageCounters->WithLabelValues("load", result, kind).Inc();
}

// Each token has a key of its own, so a change writes or deletes that entry without rewriting the
// rest of the list.
driver::agency::Key directMQTokenKey(const std::string& token) { return directMQTokensKeyTokens.CreateSubKey({token}); }

}  // namespace

directMQService::directMQService(directMQServiceDependencies deps, logging::Logger log, Duration tokenTTL, Clock& clock)
    : agencyController_(deps.agencyController),
      master_(deps.master),
      tasks_(deps.tasks),
      workers_(deps.workers),
      log_(std::move(log)),
      tokenTTL_(tokenTTL),
      clock_(clock),
      agencySaveNotifier_(access::NewAgencySaveNotify(directMQStorageCounters, "failed to write tokens' structure")),
      agencyDeleteNotifier_(access::NewAgencyDeleteNotify(directMQStorageCounters, "Failed to remove tokens")) {}

Status directMQService::Initialize(const Context& ctx) {
  log_.Info().Msg("Loading existing direct MQ token list...");
  DirectMQTokenList loaded;
  CS_CHECK(retry::RetryWithContext(
      ctx,
      [&](const Context& attempt) -> Status {
        loaded = CS_TRY(loadDirectMQTokens(attempt));
        return Ok();
      },
      agencyReadTimeout));
  // Must be read before `loaded` is moved from below.
  const bool stamped = loaded.StructureVersion == directMQTokensStructureVersion;
  {
    // Taken only for the swap: the retried reads above run without it, so they hold up no lookup.
    std::unique_lock lock(mutex_);
    tokenList_ = std::move(loaded);
  }
  // A list without the current version gets just the version key written; its token entries stay
  // as they were loaded.
  if (stamped) return Ok();
  auto version = CS_TRY(driver::agency::ValueOf(std::string(directMQTokensStructureVersion)));
  CS_CHECK(access::UpdateAgencyRetry(
      ctx, {driver::agency::NewKeySet(directMQTokensKeyStructureVersion, std::move(version), Duration::zero())},
      [this](const Context& c, const access::KeyChangers& k) { return changeAgencyTokens(c, k); }));
  // Reached only once the agency has accepted the version, so memory does not claim a stamp that
  // failed to be stored.
  std::unique_lock lock(mutex_);
  tokenList_.StructureVersion = directMQTokensStructureVersion;
  return Ok();
}

Result<DirectMQTokenList> directMQService::loadDirectMQTokens(const Context& ctx) {
  const logging::Logger log = logging::With(ctx, log_);
  auto agency = agencyController_.Agency(ctx);
  if (!agency) {
    access::AgencyTracker().Track(log, agency.error());
    countDirectMQTokensLoad("failure", "client");
    return Fail(agency.error());
  }
  DirectMQTokenList stored;
  if (auto st = (*agency)->ReadKey(ctx, directMQTokensKey, stored); !st) {
    // A missing key means that nothing has been stored yet. It yields an empty list and no error,
    // so Initialize goes on instead of retrying until its time-out.
    if (driver::agency::IsKeyNotFound(st.error())) {
      countDirectMQTokensLoad("success", "empty");
      log.Debug().Msg("Read empty direct mq token list");
      return DirectMQTokenList{};
    }
    access::AgencyTracker().Track(log, st.error());
    log.Error().Err(st.error()).Msg("Failed to read direct mq token list");
    countDirectMQTokensLoad("failure", "readkey");
    return Fail(st.error());
  }
  countDirectMQTokensLoad("success", "non-empty");
  log.Debug().Msg("Read valid direct mq token list");
  return stored;
}

Result<DirectMQTokenChange> directMQService::updateTokenList(const Context& ctx, const tokenOperation& operation) {
  // Held across the agency write as well, so changes run one after another and `operation` decides
  // on a list that cannot shift before its result is stored. Lookups wait for that long too.
  std::unique_lock lock(mutex_);
  // The operation sees the list as const and only returns the token and entry to store. When it
  // fails, nothing has been written.
  DirectMQTokenChange change = CS_TRY(operation(tokenList_));
  auto entry = CS_TRY(driver::agency::ValueOf(change.Entry));
  CS_CHECK(access::UpdateAgencyRetry(
      ctx, {driver::agency::NewKeySet(directMQTokenKey(change.Token), std::move(entry), Duration::zero())},
      [this](const Context& c, const access::KeyChangers& k) { return changeAgencyTokens(c, k); }));
  // A failed write has returned by now, leaving the old entry in memory. Create, renew and clone
  // all end here, adding a new key or overwriting an existing one.
  tokenList_.Tokens[change.Token] = change.Entry;
  return change;
}

Status directMQService::changeAgencyTokens(const Context& ctx, const access::KeyChangers& changes) {
  return access::WriteTransaction(ctx, changes, agencyController_, agencySaveNotifier_.get(), access::AgencyTracker(),
                                  logging::With(ctx, log_));
}

// Differs from changeAgencyTokens only in the notifier, so failed deletions are reported apart
// from failed saves.
Status directMQService::removeDirectMQTokens(const Context& ctx, const access::KeyChangers& changes) {
  return access::WriteTransaction(ctx, changes, agencyController_, agencyDeleteNotifier_.get(), access::AgencyTracker(),
                                  logging::With(ctx, log_));
}

Result<syncapi::DirectMQToken> directMQService::CreateDirectMQToken(const Context& ctx) {
  auto change =
      CS_TRY(updateTokenList(ctx, [this](const DirectMQTokenList& list) { return list.Create(tokenTTL_, clock_); }));
  return syncapi::DirectMQToken{.Token = std::move(change.Token), .TokenTTL = tokenTTL_};
}

Result<syncapi::DirectMQToken> directMQService::RenewDirectMQToken(const Context& ctx, const std::string& token) {
  auto change =
      CS_TRY(updateTokenList(ctx, [&](const DirectMQTokenList& list) { return list.Renew(token, tokenTTL_, clock_); }));
  return syncapi::DirectMQToken{.Token = std::move(change.Token), .TokenTTL = tokenTTL_};
}

Result<syncapi::DirectMQToken> directMQService::CloneDirectMQToken(const Context& ctx, const std::string& token) {
  auto change = CS_TRY(updateTokenList(ctx, [&](const DirectMQTokenList& list) { return list.Clone(token, clock_); }));
  // Clone is given no lifetime, so the answer states what the entry has left: one that expires at
  // 12:00, cloned at 11:45, is returned with 15 minutes.
  const Duration left = std::chrono::duration_cast<Duration>(change.Entry.ExpiresAt.ToWall() - clock_.Now());
  return syncapi::DirectMQToken{.Token = std::move(change.Token), .TokenTTL = left};
}

bool directMQService::IsDirectMQTokenValid(const std::string& token) {
  std::unique_lock lock(mutex_);
  return tokenList_.IsTokenValid(token, clock_);
}

std::string directMQService::RootToken(const std::string& token) const {
  std::shared_lock lock(mutex_);
  return tokenList_.RootOf(token);
}

std::vector<std::string> directMQService::ValidTokensWithoutParent() {
  std::shared_lock lock(mutex_);
  return tokenList_.ValidTokensWithoutParent(clock_);
}

DirectMQTokenList directMQService::TokenList() const {
  std::shared_lock lock(mutex_);
  return tokenList_;
}

void directMQService::RemoveExpiredTokenLoop(const Context& ctx) {
  for (;;) {
    // Works on a copy, so the lock is not held during the agency call below.
    DirectMQTokenList copy = TokenList();
    const std::vector<std::string> removed = copy.RemoveExpiredTokens(clock_);
    // Taken after the expired tokens have left the copy, so it reflects the remaining ones. It
    // stands when nothing was removed.
    Duration delay = copy.GetMinExpirationDuration(tokenTTL_, clock_);
    if (!removed.empty()) {
      access::KeyChangers changes;
      for (const std::string& token : removed) changes.push_back(driver::agency::NewKeyDelete(directMQTokenKey(token)));
      if (access::UpdateAgencyRetry(ctx, changes, [this](const Context& c, const access::KeyChangers& k) {
            return removeDirectMQTokens(c, k);
          })) {
        std::unique_lock lock(mutex_);
        // Erased only after the agency has deleted the keys. After a failure the tokens stay in
        // memory, and the next pass finds them again.
        for (const std::string& token : removed) tokenList_.Tokens.erase(token);
        // Computed anew from the live list, which may have gained tokens since the copy was made.
        delay = tokenList_.GetMinExpirationDuration(tokenTTL_, clock_);
      } else {
        // The expired tokens are still listed, so the pause is a fixed one and not derived from
        // expiry times.
        delay = directMQRemovalRetryDelay;
      }
    }
    // The loop's only way out; a failed removal does not end it.
    if (trigger::WaitWithContext(ctx, delay, clock_) == trigger::Action::ContextDone) return;
  }
}

}  // namespace corvanesync::syncmaster
