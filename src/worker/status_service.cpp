/*
 * Gathers shard statuses in one map per direction and passes them to the master. A null context
 * parks an entry in its map; a non-null one drops the parked entry and sends directly. The loop
 * swaps both maps out under the mutex and sends them without it, retrying the same batch until it
 * is taken or the time runs out. Initialize must come first, as it sets the master client that
 * every send uses.
 */
#include "worker/status_service.h"

#include <fmt/format.h>

#include "base/retry/retry.h"
#include "base/trigger/trigger.h"

namespace corvanesync::syncworker {

namespace {

// Shard 3 of collection "col" in database "db" gives "db:col:3". Entries that differ only in
// RemoteID share a key and overwrite each other.
std::string incomingKey(const syncapi::SynchronizationShardStatusRequestEntry& e) {
  return fmt::format("{}:{}:{}", e.Database, e.Collection, e.ShardIndex);
}

std::string outgoingKey(const syncapi::SynchronizationShardStatusRequestEntry& e) {
  return fmt::format("{}:{}:{}:{}", e.RemoteID, e.Database, e.Collection, e.ShardIndex);
}

syncapi::ShardStatusEntries values(const std::map<std::string, syncapi::SynchronizationShardStatusRequestEntry>& m) {
  syncapi::ShardStatusEntries out;
  out.reserve(m.size());
  for (const auto& [key, entry] : m) out.push_back(entry);
  return out;
}

}  // namespace

void statusService::Initialize(logging::Service& logService, std::shared_ptr<syncapi::API> masterClient) {
  statusLog_ = logService.MustGetLogger("worker.status");
  master_ = masterClient->Master();
}

Status statusService::SendIncomingStatus(const Context* ctx,
                                         const syncapi::SynchronizationShardStatusRequestEntry& entry) {
  {
    std::lock_guard lock(mutex_);
    if (ctx == nullptr) {
      incomingEntries_.insert_or_assign(incomingKey(entry), entry);
      return Ok();
    }
    // Erased before sending, so the loop cannot later deliver this older status over the newer
    // one. It stays erased even if the send fails.
    incomingEntries_.erase(incomingKey(entry));
  }
  return master_->SynchronizeShardStatus(*ctx, {entry});
}

Status statusService::SendOutgoingStatus(const Context* ctx,
                                         const syncapi::SynchronizationShardStatusRequestEntry& entry) {
  std::lock_guard lock(mutex_);
  if (ctx == nullptr) {
    outgoingEntries_.insert_or_assign(outgoingKey(entry), entry);
    return Ok();
  }
  outgoingEntries_.erase(outgoingKey(entry));
  return master_->OutgoingSynchronizeShardStatus(*ctx, {entry});
}

Status statusService::UpdateSynchronizationStatus(const Context& ctx,
                                                  const syncapi::UpdateIncomingSynchronizationStatusRequest& request) {
  return master_->UpdateIncomingSynchronizationStatus(ctx, request);
}

Status statusService::sendBatch(const Context& ctx, const Entries& incoming, const Entries& outgoing) {
  // An error returns at once, so outgoing entries wait for the incoming ones to succeed. If only
  // the outgoing request fails, the next attempt sends the incoming list again.
  if (!incoming.empty()) CS_CHECK(master_->SynchronizeShardStatus(ctx, values(incoming)));
  if (!outgoing.empty()) CS_CHECK(master_->OutgoingSynchronizeShardStatus(ctx, values(outgoing)));
  return Ok();
}

void statusService::RunStatusLoop(const Context& ctx) {
  for (;;) {
    Entries incoming, outgoing;
    {
      std::lock_guard lock(mutex_);
      // Swapping with empty maps keeps the lock short; updates that arrive during the send collect
      // for the next round.
      incoming.swap(incomingEntries_);
      outgoing.swap(outgoingEntries_);
    }
    if (!incoming.empty() || !outgoing.empty()) {
      Status st = retry::RetryWithContext(
          ctx, [&](const Context& attempt) { return sendBatch(attempt, incoming, outgoing); }, statusBatchRetryTimeout);
      if (!st) statusLog_.Error().Err(st.error()).Msg("Failed to send shard status entries to master");
    }
    if (trigger::WaitWithContext(ctx, statusBatchPeriod, ctx.GetClock()) == trigger::Action::ContextDone) return;
  }
}

}  // namespace corvanesync::syncworker
