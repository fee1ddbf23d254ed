/*
 * Runs the sending loop: Run calls runOnce, turns its result into a delay, and sleeps until the
 * delay ends, the plan changes or Stop cancels the root context. A pass builds the update message,
 * hashes it and compares the hash with that of the last full list. An equal hash makes the pass
 * ask the master for its shard count, which decides between a ping and the full list. The hash is
 * remembered only after a full list was published, and forgotten when publishing one fails.
 */
#include "tasks/inventory/send_inventory.h"

#include "base/utils/defer.h"
#include "queue/message.h"
#include "tasks/inventory/counters.h"
#include "tasks/inventory/create_update_message.h"
#include "tasks/inventory/send_pass.h"

namespace corvanesync::inventory {

// `log_` and `client_` are built from the members, not from the parameters, which have been moved
// from by then. This needs `config_` and `cluster_` to stay declared before them in the class.
sendInventory::sendInventory(syncapi::CommonConfig config, std::shared_ptr<cluster::InventoryTasksCluster> cluster,
                             std::shared_ptr<syncapi::API> masterClient,
                             std::shared_ptr<queue::Publisher> dataPublisher, access::StatusTracker& coordinatorStatus,
                             Clock& clock)
    : config_(std::move(config)),
      log_(config_.Log),
      cluster_(std::move(cluster)),
      client_(cluster_->Client()),
      dataPublisher_(std::move(dataPublisher)),
      masterClient_(std::move(masterClient)),
      coordinatorStatus_(coordinatorStatus),
      clock_(clock) {}

Status sendInventory::Run() {
  const auto done = utils::Defer([this] {
    finished_.Set();
    dataPublisher_->Close();
  });
  const Context& ctx = root_.ctx();
  const std::unique_ptr<trigger::GroupMember> planChanged = cluster_->GetAgencyInventoryChangeTrigger();
  for (;;) {
    const passResult pass = runOnce(ctx);
    // A failed pass is logged and only changes the delay; the loop goes on.
    if (pass.err) log_.Error().Err(pass.err).Msg("Failed to run once");
    const Duration delay =
        nextPassDelay(pass.retrySoon, static_cast<bool>(pass.err), config_.TaskController->GetMessageTimeout());

    int fired = 0;
    {
      // Wait's result follows the order of the list: 0 is the stop, 1 the plan change, and
      // anything else lets the next pass start at once. The block ends the long timer before the
      // one-second wait below starts its own.
      trigger::Expiry expiry(delay, clock_);  // its timer goes with it
      fired = expiry.Wait({ctx.Done(), planChanged->Done()});
    }
    if (fired == 0) return Ok();
    if (fired == 1) {
      log_.Debug().Msg("'inventory changed' callback received, triggering in 1 sec");
      // The plan changes in steps; a second lets the last of them settle.
      trigger::WaitWithContext(Background(), std::chrono::seconds(1), clock_);
    }
  }
}

// Only Run sets `finished_`, so waiting needs a Run that has started or will start, and must not
// be done on Run's own thread.
void sendInventory::Stop(bool waitUntilFinished) {
  root_.cancel()();
  if (waitUntilFinished) finished_.Wait();
}

sendInventory::passResult sendInventory::runOnce(const Context& ctx) {
  log_.Debug().Msg("creating update message");
  auto created = createUpdateMessage(ctx, *client_, cluster_->Mode(), coordinatorStatus_, log_, clock_);
  // With an error, `retrySoon` false means a 5 s delay, against a third of a second for the
  // failures further down.
  if (!created) return {.retrySoon = false, .err = errors::Wrap(created.error(), "createUpdateMessage failed")};
  auto message = std::make_shared<UpdateMessage>(std::move(*created));
  // Without databases not even a ping goes out, and the remembered hash stays as it is.
  if (message->Databases.empty()) return {.retrySoon = true, .err = {}};

  // Readiness and hash are taken while the list is still whole, since it may be cleared below to
  // make a ping.
  const inventoriesReadiness readiness = getInventoriesReadiness(message->Databases);
  std::string hash;
  if (auto h = message->Hash(); h) {
    hash = std::move(*h);
  } else {
    log_.Error().Err(h.error()).Msg("UpdateMessage.Hash failed");
  }

  // An empty hash never counts as unchanged. `lastMsgHash_` is empty at the start and after a
  // failed list, so a failed Hash would otherwise match it and send a ping in place of the list.
  const bool sameHash = !hash.empty() && hash == lastMsgHash_;
  if (sameHash) {
    auto tasks = getActualNumberOfTasks(ctx, *masterClient_->Master());
    if (!tasks) return {.retrySoon = true, .err = errors::Wrap(tasks.error(), "getActualNumberOfTasks failed")};
    // With 3 shards expected, a settled count of 2 resends the list, while an unsettled 2 still
    // gives a ping because the master may be catching up.
    if (tasks->stable && tasks->actual != readiness.expectedShards) {
      log_.Warn()
          .Int("actual", tasks->actual)
          .Int("expected", readiness.expectedShards)
          .Msg("different number of tasks");
    } else {
      message->Databases.clear();
    }
  }
  const bool ping = message->Databases.empty();

  auto envelope = queue::NewDataMessage("", "", "", 0, message);
  if (auto published = dataPublisher_->PublishWithRetryMessage(ctx, *envelope); !published) {
    // The receiver may have missed this list: the next pass sends it whole.
    if (!ping) lastMsgHash_.clear();
    return {.retrySoon = true, .err = errors::Wrap(published.error(), "failed to publish message")};
  }
  SendInventoryUpdatesCounter().Inc();
  // Logged before the hash is stored, so a full list resent because of the master's count shows
  // "ping" false with "same-hash" true.
  log_.Info()
      .Str("channel", config_.TaskData->Channels.Data)
      .Bool("is-ready", readiness.ready)
      .Int("expected-number-shards", readiness.expectedShards)
      .Bool("ping", ping)
      .Int("plan-version", message->PlanVersion())
      .Bool("same-hash", hash == lastMsgHash_)
      .Msg("Sent update message");
  if (!ping) lastMsgHash_ = std::move(hash);
  return {.retrySoon = !readiness.ready, .err = {}};
}

std::shared_ptr<syncapi::TaskWorker> NewSendInventoryWorker(syncapi::CommonConfig config,
                                                            std::shared_ptr<cluster::InventoryTasksCluster> cluster,
                                                            std::shared_ptr<syncapi::API> masterClient,
                                                            std::shared_ptr<queue::Publisher> dataPublisher,
                                                            Clock& clock) {
  return std::make_shared<sendInventory>(std::move(config), std::move(cluster), std::move(masterClient),
                                         std::move(dataPublisher), access::CoordinatorTracker(), clock);
}

}  // namespace corvanesync::inventory
