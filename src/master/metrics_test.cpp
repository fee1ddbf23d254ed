// The master's metrics as a scraper sees them on the sync REST server.
#include "master/metrics.h"

#include <gtest/gtest.h>

#include <map>

#include "base/metrics/registry.h"
#include "base/metrics/text_format.h"
#include "syncapi/server/testing.h"

namespace corvanesync::syncmaster {
namespace {

// What one metric family must look like in the scraped text. A family without labels has an empty
// list.
struct Expected {
  metrics::MetricType type;
  std::string help;
  // Must be in alphabetical order, because LabelNames sorts what it finds before the two are
  // compared.
  std::vector<std::string> labels;
};

// Keyed by the name without the corvanesync_master_ prefix. The table is static, so it is built on
// the first call and the returned reference stays valid for later ones.
const std::map<std::string, Expected>& ExpectedMetrics() {
  using enum metrics::MetricType;
  // Sorted, unlike the order op, result, kind in which metrics.cpp registers them.
  const std::vector<std::string> storage = {"kind", "op", "result"}, status = {"status"};
  static const std::map<std::string, Expected> table = {
      {"direct_mq_storage",
       {kCounter, "Number of times direct MQ info is stored, loaded into/from the agency", storage}},
      {"mq_storage", {kCounter, "Number of times message queue info is stored, loaded into/from the agency", storage}},
      {"synchronization_client_certificate_expiration_days",
       {kGauge, "Number of days until master client certificate expiration", {}}},
      {"synchronization_incoming",
       {kGauge, "Number of incoming synchronization configurations (always 0 or 1) (per status)", status}},
      {"synchronization_incoming_shards",
       {kGauge, "Number of shards configured for incoming synchronization (per status)", status}},
      {"synchronization_incoming_shards_delay",
       {kSummary, "Delay (in sec) of shards configured for incoming synchronization", {}}},
      {"synchronization_update_incoming_tasks",
       {kCounter, "Number of times tasks are checked for an incoming synchronization configuration (per status)",
        status}},
      {"synchronization_update_incoming_shard_tasks",
       {kCounter, "Number of times tasks are checked for shards configurated for incoming synchronization (per status)",
        status}},
      {"synchronization_outgoing", {kGauge, "Number of outgoing synchronization targets (per status)", status}},
      {"synchronization_outgoing_shards",
       {kGauge, "Number of shards configured for outgoing synchronization (per status)", status}},
      {"synchronization_outgoing_shards_delay",
       {kSummary, "Delay (in sec) of shards configured for outgoing synchronization", {}}},
      {"synchronization_update_outgoing_tasks",
       {kCounter, "Number of times tasks are checked for an outgoing synchronization target (per status)", status}},
      {"synchronization_update_outgoing_shard_tasks",
       {kCounter, "Number of times tasks are checked for a shard configured for outgoing synchronization (per status)",
        status}},
      {"synchronization_storage",
       {kCounter, "Number of times synchronization info is stored, loaded into/from the agency", storage}},
      {"synchronization_update_state", {kCounter, "Number of times synchronization info is updated", {}}},
      {"task_assigned_to_unpreferred_worker",
       {kCounter, "Number of times a task is assigned to a worker that is not on the preferred host", {}}},
      {"task_storage", {kCounter, "Number of times task info is stored, loaded into/from the agency", storage}},
      {"workers", {kGauge, "Current number of registered workers", {}}},
      {"worker_registrations", {kCounter, "Total number of registration calls made by workers", {}}},
      {"worker_unregistrations", {kCounter, "Total number of unregistration calls made by workers", {}}},
      {"worker_storage",
       {kCounter, "Number of times worker registration info is stored, loaded into/from the agency", storage}},
      {"worker_ca", {kCounter, "Number of times workers' CA info is stored/loaded into/from the agency", storage}},
      {"worker_registration",
       {kCounter, "Number of times worker registration info is registered, updated, unregistered", {"op", "result"}}},
  };
  return table;
}

// A labelled metric shows up only once it has a child; give each one.
void TouchEveryVector() {
  // The pointers in one braced list must share a type, so the three-label counters, the gauges and
  // the one-label counters each need a loop of their own.
  for (auto* v : {directMQStorageCounters.get(), mqStorageCounters.get(), syncStorageCounters.get(),
                  taskStorageCounters.get(), workerStorageCounters.get(), workerCACounters.get()}) {
    // Asking for the child is enough to create it. Nothing is incremented, as the test looks only
    // at the label names of these metrics.
    v->WithLabelValues("load", "success", "empty");
  }
  for (auto* v :
       {incomingSynchronizationPerStatusGaugeVec.get(), incomingShardSynchronizationPerStatusGaugeVec.get(),
        outgoingSynchronizationPerStatusGaugeVec.get(), outgoingShardSynchronizationPerStatusGaugeVec.get()}) {
    // Any status would do here, since the value of the label is not checked.
    v->WithLabelValues("running");
  }
  for (auto* v :
       {updateIncomingSynchronizationTasksCounterVec.get(), updateIncomingSynchronizationShardTasksCounterVec.get(),
        updateOutgoingSynchronizationTasksCounterVec.get(), updateOutgoingSynchronizationShardTasksCounterVec.get()}) {
    v->WithLabelValues("running");
  }
  workerRegistrations->WithLabelValues("register", "success");
}

// The sorted label names of one sample, in the form Expected::labels uses.
std::vector<std::string> LabelNames(const metrics::Sample& s) {
  std::vector<std::string> out;
  for (const auto& l : s.labels) {
    // A summary puts this label on its samples by itself. It is left out so that a summary
    // registered without labels compares equal to an empty list.
    if (l.name != "quantile") out.push_back(l.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Goes the whole way a scraper does: fetches /metrics over HTTP with the bearer token, parses the
// text and compares each family with the table.
TEST(MasterMetrics, AreServedOnMetricsWithTheirNamesKindsAndHelpTexts) {
  // Has to come before the request, or the labelled families would be missing from the answer.
  TouchEveryVector();
  // A recognisable value, looked for in the scraped text at the end of the test.
  workersGauge->Set(3);
  server::testing::RecordingMaster master;
  // The monitoring token must match the one in the Authorization header below.
  server::testing::RunningServer srv(
      {.Master = &master}, {.Role = syncapi::RoleMaster, .EnableMetrics = true, .MonitoringBearerToken = "mon"});
  ASSERT_TRUE(srv.listening());
  auto transport = http::NewTransport({});
  ASSERT_TRUE(transport);
  http::Header h;
  h.Set("Authorization", "bearer mon");
  // The first dereference opens the result, the second the pointer it holds.
  auto answer = server::testing::Send(**transport, "GET", srv.Url("/metrics"), "", h);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200);
  auto families = metrics::ParseText(answer->body);
  ASSERT_TRUE(families) << families.error().Message();

  std::map<std::string, metrics::MetricFamily> master_families;
  for (auto& f : *families) {
    // The prefix corvanesync_master_ is 19 characters long, so corvanesync_master_workers is
    // stored as "workers". Families of other components are passed over.
    if (f.name.starts_with("corvanesync_master_")) master_families.emplace(f.name.substr(19), f);
  }
  for (const auto& [name, want] : ExpectedMetrics()) {
    // Adds the metric's name to any failure reported in this round of the loop.
    SCOPED_TRACE(name);
    auto it = master_families.find(name);
    // Fatal, because the lines below dereference the iterator.
    ASSERT_NE(it, master_families.end());
    EXPECT_EQ(it->second.type, want.type);
    EXPECT_EQ(it->second.help, want.help);
    // Also fatal, since front() on an empty vector is undefined.
    ASSERT_FALSE(it->second.samples.empty());
    EXPECT_EQ(LabelNames(it->second.samples.front()), want.labels);
  }
  // Catches the opposite case: all expected names were found above, so a larger count means a
  // master metric that the table does not list.
  EXPECT_EQ(master_families.size(), ExpectedMetrics().size());
  EXPECT_EQ(master_families.at("workers").samples.front().value, 3);
}

// Reads the registry directly, without a server. Nothing in this file observes a delay, so the
// quantiles have to be reported for an empty summary too.
TEST(MasterMetrics, SummariesReportTheDefaultQuantiles) {
  std::vector<std::string> quantiles;
  for (const auto& f : metrics::DefaultRegistry().Gather()) {
    if (f.name != "corvanesync_master_synchronization_outgoing_shards_delay") continue;
    for (const auto& s : f.samples) {
      for (const auto& l : s.labels) {
        if (l.name == "quantile") quantiles.push_back(l.value);
      }
    }
  }
  // Compares the label texts and their order, so "0.50" or a different sequence would fail.
  EXPECT_EQ(quantiles, (std::vector<std::string>{"0.5", "0.9", "0.99"}));
}

}  // namespace
}  // namespace corvanesync::syncmaster
