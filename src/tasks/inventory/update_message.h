// The inventory update message: what the send-inventory task publishes on
// its data channel, again and again, and the receive-inventory task reads.
// It lists the inventory of every database of the source cluster; without
// databases it is a ping, {"version":"0.1"}, saying that nothing changed
// since the last full list. It travels as the payload of a data message of
// type 0 with no sender, receiver or action, so the envelope carries
// neither "type" nor "command".
//
// Plain values: a message belongs to one task at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "cluster/access/inventory.h"
#include "queue/data_builder.h"

namespace corvanesync::inventory {

inline constexpr std::string_view kUpdateMessageVersion = "0.1";
// The inventory update's code in the envelope's table.
inline constexpr int DataTypeInventoryUpdate = 0;

// One database of the source cluster.
struct DatabaseInventory {
  std::string Name;
  access::DatabaseInventory Inventory;
};
CS_RECORD(DatabaseInventory, CS_FIELD(Name, "name"), CS_FIELD(Inventory, "inventory"))

struct UpdateMessage : queue::Payload<UpdateMessage> {
  std::string MessageVersion{kUpdateMessageVersion};
  std::vector<DatabaseInventory> Databases;

  int GetType() const override { return DataTypeInventoryUpdate; }
  // The plan version of the first collection of the first database; 0
  // without a database or when the first one has no collection.
  int64_t PlanVersion() const;
  // The SHA-1 of the message's canonical JSON (json/canonical.h), 40
  // lower-case hex digits: equal messages give equal hashes, whatever the
  // member order of the free-form view and index definitions. Fails with
  // "failed to marshal update message" when the message cannot be encoded.
  Result<std::string> Hash() const;
};
CS_RECORD(UpdateMessage, CS_FIELD(MessageVersion, "version"), CS_FIELD(Databases, "database", omitempty))

}  // namespace corvanesync::inventory
