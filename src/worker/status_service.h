// The worker's status service: how shard tasks report their shard's
// synchronization status to the master. Updates are frequent and only the
// latest one per shard matters, so an entry handed over without a context
// is held (one per shard, the latest wins) and the status loop sends all
// held entries in one request per direction every 5 s. An entry handed over
// with a context is sent at once, and replaces any held entry of its shard.
//
// Incoming entries (receive side) are keyed by database, collection and
// shard index; outgoing ones (send side) also by the remote ID, so two
// targets of one shard are two entries.
//
// Thread-safe. One mutex guards both tables; SendOutgoingStatus holds it
// across its immediate call to the master (so other senders and the loop's
// taking of the tables wait meanwhile); nothing else holds it over a call.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/errors/error.h"
#include "base/logging/service.h"
#include "base/runtime/context.h"
#include "syncapi/client/rest_client.h"
#include "syncapi/server/api.h"
#include "syncapi/shard_status.h"

namespace corvanesync::syncworker {

// The period of the status loop.
inline constexpr Duration statusBatchPeriod = std::chrono::seconds(5);
// How long the loop keeps trying to deliver one batch before dropping it.
inline constexpr Duration statusBatchRetryTimeout = std::chrono::seconds(120);

class statusService final : public server::StatusAPI {
 public:
  // Called once, before any other call.
  void Initialize(logging::Service& logService, std::shared_ptr<syncapi::API> masterClient);

  // Without a context: holds the entry for the next batch and succeeds.
  // With one: sends it now (SynchronizeShardStatus); the master's answer
  // is the result.
  Status SendIncomingStatus(const Context* ctx, const syncapi::SynchronizationShardStatusRequestEntry& entry) override;
  // The same for outgoing entries (OutgoingSynchronizeShardStatus).
  Status SendOutgoingStatus(const Context* ctx, const syncapi::SynchronizationShardStatusRequestEntry& entry) override;
  // UpdateIncomingSynchronizationStatus of the master, at once.
  Status UpdateSynchronizationStatus(const Context& ctx,
                                     const syncapi::UpdateIncomingSynchronizationStatusRequest& request) override;

  // Sends the held entries at once and then every 5 s until `ctx` ends
  // (the wait and the retries run on ctx's clock). A batch the master does
  // not take within 120 s of retries is logged and dropped: each task sends
  // its status again with its next update. Returns no error.
  void RunStatusLoop(const Context& ctx);

 private:
  using Entries = std::map<std::string, syncapi::SynchronizationShardStatusRequestEntry>;
  // Sends both lists (each only when not empty); one attempt.
  Status sendBatch(const Context& ctx, const Entries& incoming, const Entries& outgoing);

  logging::Logger statusLog_;
  std::shared_ptr<syncapi::MasterAPI> master_;
  std::mutex mutex_;
  Entries incomingEntries_;  // guarded by mutex_
  Entries outgoingEntries_;  // guarded by mutex_
};

}  // namespace corvanesync::syncworker
