/*
 * Reads the database list, then each database's inventory in turn, and packs the results into one
 * message. The first failure ends the pass and drops whatever was collected. Only an inventory
 * failure reaches the tracker; a failed list is just returned to the caller.
 */
#include "tasks/inventory/create_update_message.h"

#include "base/utils/duration.h"
#include "cluster/access/inventory_readers.h"

namespace corvanesync::inventory {

namespace {

// Reading one database's inventory normally takes well below this.
constexpr Duration kExpectedTimePerDatabase = std::chrono::seconds(5);

}  // namespace

Result<UpdateMessage> createUpdateMessage(const Context& ctx, const access::Client& client,
                                          const access::ClusterMode& mode, access::StatusTracker& coordinatorStatus,
                                          const logging::Logger& log, Clock& clock) {
  auto databases = client.ClientV2()->Databases(ctx);
  if (!databases) return Fail(errors::WithStack(databases.error()));

  // Started after the list is read, so the limit covers the inventory reads alone.
  const MonoTime start = clock.Monotonic();
  UpdateMessage message;
  for (const auto& db : *databases) {
    auto inventory = access::GetDatabaseInventory(ctx, client, mode, db->Name());
    if (!inventory) {
      coordinatorStatus.Track(log, inventory.error());
      return Fail(errors::WithStack(inventory.error()));
    }
    message.Databases.push_back(DatabaseInventory{.Name = db->Name(), .Inventory = std::move(*inventory)});
    // Works on the stored element, because the local one has been moved from.
    access::AdjustDatabaseInventory(message.Databases.back().Inventory);
  }

  const Duration elapsed = clock.Monotonic() - start;
  // Tested first, since with no database the limit would be 0 s. Three databases allow 15 s, and
  // exactly 15 s gives no warning.
  if (message.Databases.empty()) {
    log.Warn().Msg("fetching databases' inventories has 0 databases in a result");
  } else if (elapsed > kExpectedTimePerDatabase * static_cast<int64_t>(message.Databases.size())) {
    log.Warn().Msgf("fetching databases' inventories has taken {} seconds (too long)", utils::FormatDuration(elapsed));
  }
  return message;
}

}  // namespace corvanesync::inventory
