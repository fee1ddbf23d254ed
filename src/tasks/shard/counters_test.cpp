/*
 * Gathers the default registry and checks that each shard counter appears under its full name,
 * made of the program prefix, the component and the counter's own name.
 */
#include "tasks/shard/counters.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "base/metrics/registry.h"

namespace corvanesync::shard {
namespace {

TEST(Counters, AreRegisteredUnderTheirComponents) {
  // Touching one label value gives the labelled counter a series, so that its family can show up
  // in the gathered result.
  truncatedCollectionsCounter().WithLabelValues("test");
  const auto families = metrics::DefaultRegistry().Gather();
  for (const char* name :
       {"corvanesync_tasks_receive_shard_restored_documents", "corvanesync_tasks_receive_shard_removed_documents",
        "corvanesync_tasks_receive_shard_truncated_collections",
        "corvanesync_tasks_receive_shard_duplicate_data_messages",
        "corvanesync_tasks_receive_shard_future_data_messages", "corvanesync_tasks_receive_shard_out_of_sync",
        "corvanesync_tasks_send_shard_duplicate_control_messages",
        "corvanesync_tasks_send_shard_future_control_messages", "corvanesync_tasks_send_shard_out_of_sync",
        "corvanesync_tasks_send_shard_topic_full"}) {
    // Other families may be registered too, so each name is searched for, and a miss prints the
    // name.
    EXPECT_TRUE(std::any_of(families.begin(), families.end(), [&](const auto& f) { return f.name == name; })) << name;
  }
}

}  // namespace
}  // namespace corvanesync::shard
