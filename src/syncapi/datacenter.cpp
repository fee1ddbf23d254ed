/*
 * Both lookups walk a decoded inventory in place: one adds up the shard map sizes of excluded
 * collections, the other scans linearly and returns a pointer into the list.
 */
#include "syncapi/datacenter.h"

namespace corvanesync::syncapi {

int DataCenterResponse::GetExcludedShardsCount() const {
  int count = 0;
  for (const auto& [name, db] : Databases) {
    for (const auto& [collection, c] : db.ExcludedCollections) count += static_cast<int>(c.Shards.size());
  }
  return count;
}

const DataCenterResponse* DataCentersResponse::ByID(std::string_view id) const {
  for (const DataCenterResponse& dc : DataCenters) {
    if (dc.ID == id) return &dc;
  }
  return nullptr;
}

}  // namespace corvanesync::syncapi
