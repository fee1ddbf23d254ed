/*
 * Derives two values from an update message: a plan version read from the front database alone,
 * and a hash taken over its canonical JSON text.
 */
#include "tasks/inventory/update_message.h"

#include "cluster/access/digest.h"
#include "json/canonical.h"

namespace corvanesync::inventory {

int64_t UpdateMessage::PlanVersion() const { return Databases.empty() ? 0 : Databases.front().Inventory.PlanVersion(); }

Result<std::string> UpdateMessage::Hash() const {
  const auto encoded = CS_TRY_WRAP(json::CanonicalMarshal(*this), "failed to marshal update message");
  return access::Sha1Hex(encoded);
}

}  // namespace corvanesync::inventory
