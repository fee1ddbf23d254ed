/*
 * Pins the behaviour and the exact JSON text of the synchronization records. Most tests build a
 * record by hand, marshal it and compare the whole string, so a changed key name, key order or
 * omit rule shows up as a failure. Others call the predicates, merge functions and lookups
 * directly, including with empty or unknown input. Two helpers, one for requests and one for
 * checksum lists, keep the cases short; the tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/codec.h"
#include "syncapi/checksums.h"
#include "syncapi/cluster_configuration.h"
#include "syncapi/datacenter.h"
#include "syncapi/errors.h"
#include "syncapi/sync_info.h"
#include "syncapi/sync_status.h"
#include "syncapi/synchronization.h"

namespace corvanesync::syncapi {
namespace {

// Runs one table through the status predicates. The rows show that the groups are not complements:
// "cancelling" and "failed" are neither inactive nor active, and "initializing" is active without
// being initial-sync or running.
TEST(SyncStatus, Predicates) {
  struct Case {
    SyncStatus s;
    const char* normalized;
    bool inactiveOrEmpty, initialSyncOrRunning, active;
  };
  const Case cases[] = {
      {"", "inactive", true, false, false},
      {"inactive", "inactive", true, false, false},
      {"initializing", "initializing", false, false, true},
      {"initial-sync", "initial-sync", false, true, true},
      {"running", "running", false, true, true},
      {"cancelling", "cancelling", false, false, false},
      {"failed", "failed", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.s.Normalize().String(), c.normalized);
    // For the first row this compares "" with "inactive", so equality has to work on normalised
    // values rather than on the raw text.
    EXPECT_TRUE(c.s.Equals(SyncStatus(c.normalized)));
    EXPECT_EQ(c.s.IsInactiveOrEmpty(), c.inactiveOrEmpty) << c.s.String();
    EXPECT_EQ(c.s.IsInitialSyncOrRunning(), c.initialSyncOrRunning) << c.s.String();
    EXPECT_EQ(c.s.IsActive(), c.active) << c.s.String();
  }
  EXPECT_FALSE(SyncStatus("running").Equals("failed"));
  EXPECT_EQ(SyncStatusFailed.GetShardStatusMessage(), "shard's status failed");
  // Fixes the ends of the list, so adding a status before the first or after the last one fails
  // here.
  EXPECT_EQ(ValidSyncStatusValues.front(), SyncStatusInactive);
  EXPECT_EQ(ValidSyncStatusValues.back(), SyncStatusFailed);

  for (const char* v : {"full", "short"}) EXPECT_TRUE(GetSyncStatusDetails(v).IsValid());
  // Matching is case-sensitive and the empty string is not a valid detail level.
  for (const char* v : {"FULL", "Short", "", "long"}) EXPECT_FALSE(GetSyncStatusDetails(v).IsValid());
  EXPECT_TRUE(RoleMaster.IsMaster());
  EXPECT_FALSE(RoleMaster.IsWorker());
  EXPECT_TRUE(Role("worker").IsWorker());
  EXPECT_FALSE(Role("Master").IsMaster());
  EXPECT_EQ(json::Marshal(RoleInfo{.Role = RoleWorker}).value(), R"({"role":"worker"})");
  EXPECT_EQ(json::Marshal(VersionInfo{.Version = "1.2.3", .Build = "abc"}).value(),
            R"({"version":"1.2.3","build":"abc"})");
}

// Makes a request that passes validation when the source is valid. Certificate, key and CA are the
// same in each result, so a test can change one field and know that this field caused the outcome.
SynchronizationRequest Request(Endpoint source, std::string token = "") {
  SynchronizationRequest r;
  r.Source = std::move(source);
  r.Authentication.ClientCertificate = "cert";
  r.Authentication.ClientKey = "key";
  r.Authentication.CACertificate = "ca";
  r.Authentication.ClientToken = std::move(token);
  return r;
}

// Force has three states: absent, true and false. Absent reads as true, so a sender must write
// false explicitly to turn it off.
TEST(SynchronizationRequest, ForceIsTrueWhenAbsent) {
  SynchronizationRequest r;
  ASSERT_TRUE(json::Unmarshal(R"({"source":["https://s1:8629"]})", r));
  EXPECT_TRUE(r.IsForce());
  ASSERT_TRUE(json::Unmarshal(R"({"force":false})", r));
  EXPECT_FALSE(r.IsForce());
  // Starts again from a fresh request, because the previous one now carries an explicit false and
  // would write the key.
  r = Request({"https://s1:8629"});
  const std::string golden =
      R"({"source":["https://s1:8629"],"authentication":{"clientCertificate":"cert","clientKey":"key",)"
      R"("clientToken":"","caCertificate":"ca"}})";
  EXPECT_EQ(json::Marshal(r).value(), golden);
  r.Force = false;
  // Cuts the closing brace off the expected text and appends the force member with a new brace. An
  // explicit false must be written, since leaving it out would read back as true.
  EXPECT_EQ(json::Marshal(r).value(), golden.substr(0, golden.size() - 1) + R"(,"force":false})");
}

TEST(SynchronizationRequest, IsSameNeedsASharedEndpointAndTheSameCertificates) {
  const SynchronizationRequest a = Request({"https://s1:8629/_api", "https://s2:8629"}, "t1");
  // Sharing one endpoint is enough, whatever its position. The "/_api" path on s1 does not prevent
  // the match, and neither do the differing tokens t1 and t2.
  EXPECT_TRUE(a.IsSame(Request({"https://s3:8629", "https://s1:8629"}, "t2")));
  // Certificates agree here, but s3 is not among the endpoints of a.
  EXPECT_FALSE(a.IsSame(Request({"https://s3:8629"})));
  // Shares s2 with a, so the changed key alone makes the requests differ; the CA case below works
  // the same way.
  SynchronizationRequest otherKey = Request({"https://s2:8629"});
  otherKey.Authentication.ClientKey = "key2";
  EXPECT_FALSE(a.IsSame(otherKey));
  SynchronizationRequest otherCA = Request({"https://s2:8629"});
  otherCA.Authentication.CACertificate = "ca2";
  EXPECT_FALSE(a.IsSame(otherCA));

  // Replacing the clone's source must leave the original with its two endpoints.
  SynchronizationRequest clone = a.Clone();
  clone.Source = Endpoint{"https://x:1"};
  EXPECT_EQ(a.Source.size(), 2u);
}

// Each invalid row after the first two blanks a single authentication field. The empty request
// lacks everything yet reports the source, which shows that the source is checked first.
TEST(SynchronizationRequest, ValidateReportsTheFirstProblemAsBadRequest) {
  struct Case {
    SynchronizationRequest r;
    std::string text;  // empty: valid
  };
  SynchronizationRequest noCert = Request({"https://s1:8629"});
  noCert.Authentication.ClientCertificate.clear();
  SynchronizationRequest noKey = Request({"https://s1:8629"});
  noKey.Authentication.ClientKey.clear();
  SynchronizationRequest noCA = Request({"https://s1:8629"});
  noCA.Authentication.CACertificate.clear();
  const Case cases[] = {
      {SynchronizationRequest{}, "source missing: bad request"},
      {Request({"bareword"}), "Invalid source: Endpoint 'bareword' is missing a host: bad request"},
      {noCert, "clientCertificate missing: bad request"},
      {noKey, "clientKey missing: bad request"},
      {noCA, "caCertificate missing: bad request"},
      {Request({"https://s1:8629"}), ""},
  };
  for (const Case& c : cases) {
    Status st = c.r.Validate();
    if (c.text.empty()) {
      EXPECT_TRUE(st);
      continue;
    }
    // Must stop the test on an unexpected success, because the lines below read the error.
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().Message(), c.text);
    EXPECT_TRUE(IsBadRequest(st.error()));
  }
}

// Errors block in both modes, whereas warnings block just when force is off.
TEST(SyncCompatibility, WarningsMatterOnlyWithoutForce) {
  const SyncCompatibility warnings{.Errors = {}, .Warnings = {"older version"}};
  EXPECT_TRUE(warnings.IsCompatible(true));
  EXPECT_FALSE(warnings.IsCompatible(false));
  EXPECT_TRUE(warnings.ConvertToError(true));
  Status st = warnings.ConvertToError(false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"({"warnings":["older version"]})");

  const SyncCompatibility both{.Errors = {"no space"}, .Warnings = {"w"}};
  EXPECT_FALSE(both.IsCompatible(true));
  // With force the warning "w" is also dropped from the message; without force the same record
  // reports both lists.
  EXPECT_EQ(both.ConvertToError(true).error().Message(), R"({"errors":["no space"]})");
  EXPECT_EQ(both.ConvertToError(false).error().Message(), R"({"errors":["no space"],"warnings":["w"]})");
  EXPECT_TRUE(SyncCompatibility{}.ConvertToError(false));
}

// Durations are written as integer nanoseconds: 60 seconds becomes 60000000000 and 1 millisecond
// becomes 1000000. Records with default values shrink to an empty object.
TEST(CancelSynchronization, GoldenJson) {
  EXPECT_EQ(json::Marshal(CancelSynchronizationRequest{}).value(), "{}");
  const CancelSynchronizationRequest r{.WaitTimeout = std::chrono::seconds(60),
                                       .Force = true,
                                       .ForceTimeout = std::chrono::milliseconds(1),
                                       .TargetServerMode = "readonly",
                                       .SourceServerMode = "default"};
  EXPECT_EQ(json::Marshal(r).value(), R"({"wait_timeout":60000000000,"force":true,"force_timeout":1000000,)"
                                      R"("target_server_mode":"readonly","source_server_mode":"default"})");
  EXPECT_EQ(json::Marshal(CancelSynchronizationResponse{}).value(), "{}");
  const CancelSynchronizationResponse a{
      .Aborted = true, .Source = {"https://s1:8629"}, .ClusterID = "c", .Cancelling = true, .Message = "m"};
  EXPECT_EQ(json::Marshal(a).value(),
            R"({"aborted":true,"source":["https://s1:8629"],"cluster_id":"c","cancelling":true,"message":"m"})");
}

// Checks both the omit rules and the conditions that make the record inactive. An unset source is
// still written, as null, and so is an empty status.
TEST(SyncInfo, GoldenJsonAndPredicates) {
  SyncInfo info;
  EXPECT_EQ(json::Marshal(info).value(), R"({"source":null,"status":""})");
  EXPECT_TRUE(info.IsInactive());

  ShardSyncInfo shard{.Database = "db",
                      .Collection = "c",
                      .ShardIndex = 2,
                      .Status = SyncStatusRunning,
                      .StatusMessage = {},
                      .Delay = {},
                      .LastMessage = {},
                      .LastDataChange = {},
                      .LastShardMasterChange = {},
                      .ShardMasterKnown = false,
                      .InSync = false};
  // A parsed time keeps its offset and milliseconds when written again, while the two times left
  // unset come out as the first instant of year 1.
  shard.LastMessage = json::Time::Parse("2024-05-06T07:08:09.123+02:00").value();
  info.Outgoing.push_back(OutgoingSyncInfo{.ID = "t1",
                                           .Endpoint = {"https://t:1"},
                                           .Status = {},
                                           .Shards = {shard},
                                           .ShardsCount = 1,
                                           .ActiveBarrier = true});
  EXPECT_EQ(json::Marshal(info).value(),
            R"({"source":null,"status":"","outgoing":[{"id":"t1","endpoint":["https://t:1"],"status":"",)"
            R"("shards":[{"database":"db","collection":"c","shardIndex":2,"status":"running",)"
            R"("last_message":"2024-05-06T07:08:09.123+02:00","last_data_change":"0001-01-01T00:00:00Z",)"
            R"("last_shard_master_change":"0001-01-01T00:00:00Z","shard_master_known":false}],)"
            R"("shardsCount":1,"active_barrier":true}]})");
  EXPECT_FALSE(info.IsInactive());
  // The entry's status is stored and written as "", but the lookup returns it normalised. An
  // unknown ID gives nullopt, which is distinct from inactive.
  EXPECT_EQ(info.GetOutgoingStatus("t1"), SyncStatusInactive);
  EXPECT_EQ(info.GetOutgoingStatus("t2"), std::nullopt);

  // Tests the remaining two conditions separately, with no outgoing entries: first a shard count
  // of 1 with an empty status, then a count of 0 with a running status.
  SyncInfo counted;
  counted.ShardsCount = 1;
  EXPECT_FALSE(counted.IsInactive());
  counted.ShardsCount = 0;
  counted.Status = SyncStatusRunning;
  EXPECT_FALSE(counted.IsInactive());

  // Sets the fields that the text above left out, so that their keys and positions are checked
  // too; 5 milliseconds becomes 5000000.
  shard.Delay = std::chrono::milliseconds(5);
  shard.InSync = true;
  shard.StatusMessage = "ok";
  const std::string text = json::Marshal(shard).value();
  EXPECT_NE(text.find(R"("status_message":"ok","delay":5000000,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("shard_master_known":false,"in_sync":true})"), std::string::npos) << text;
}

TEST(SynchronizationBarrierStatus, SourceServerReadonlyIsAlwaysWritten) {
  EXPECT_EQ(json::Marshal(SynchronizationBarrierStatus{}).value(), R"({"SourceServerReadonly":false})");
  EXPECT_EQ(
      json::Marshal(SynchronizationBarrierStatus{.InSyncShards = 3, .NotInSyncShards = 1, .SourceServerReadonly = true})
          .value(),
      R"({"in_sync_shards":3,"not_in_sync_shards":1,"SourceServerReadonly":true})");
}

// Wraps plain texts as shard checksums, keeping their order and any duplicates.
std::vector<ShardChecksum> Sums(std::initializer_list<const char*> texts) {
  std::vector<ShardChecksum> out;
  for (const char* t : texts) out.push_back({t});
  return out;
}

// Covers adding, merging and the resulting JSON. Merging appends to existing lists instead of
// replacing them.
TEST(Checksums, MergeBuildsBothMapsOfADatabaseAndAppends) {
  ChecksumSynchronizationResponse part;
  part.AddViewChecksums("db", "v", {"x1"});
  part.AddShardsChecksums("db", "c", 10, Sums({"a"}));
  part.AddShardsChecksums("db", "c", 2, Sums({"b"}));
  part.AddIndexesChecksums("db", "c", {"i1"});
  // Adding an empty list leaves no entry: neither "empty" nor "none" appears in the merged text
  // below.
  part.AddShardsChecksums("db", "empty", 0, {});
  part.AddViewChecksums("db", "none", {});

  ChecksumSynchronizationResponse all;
  EXPECT_EQ(json::Marshal(all).value(), R"({"databases":null})");
  all.Merge(part);
  // The second merge of the same part doubles each list, so "a" becomes "a", "a". The shard
  // indexes are text keys in the output, which is why "10" comes before "2".
  all.Merge(part);
  EXPECT_EQ(json::Marshal(all).value(),
            R"({"databases":{"db":{"collections":{"c":{"shards":{"10":[{"checksum":"a"},{"checksum":"a"}],)"
            R"("2":[{"checksum":"b"},{"checksum":"b"}]},"indexesChecksum":["i1","i1"]}},)"
            R"("views":{"v":{"checksums":["x1","x1"]}}}}})");
  // Two equal checksums for shard 10 count as agreement.
  EXPECT_TRUE(all.AreShardsTheSame("db", "c", 10));
  EXPECT_EQ(all.GetChecksums("db", "c", 2).size(), 2u);
  EXPECT_TRUE(all.GetChecksums("db", "missing", 2).empty());

  ChecksumSynchronizationResponse indexesOnly;
  indexesOnly.AddIndexesChecksums("db", "c", {"i"});
  // A collection known just by its indexes still writes its shards, as an empty object.
  EXPECT_EQ(json::Marshal(indexesOnly).value(),
            R"({"databases":{"db":{"collections":{"c":{"shards":{},"indexesChecksum":["i"]}}}}})");
}

TEST(Checksums, DisagreementIsFoundInShardsIndexesAndViews) {
  ChecksumSynchronizationResponse r;
  r.AddShardsChecksums("db", "c", 0, Sums({"a", "b"}));
  r.AddIndexesChecksums("db", "c", {"i", "i", "j"});
  r.AddViewChecksums("db", "v", {"x", "x"});
  EXPECT_FALSE(r.AreShardsTheSame("db", "c", 0));
  // Shard 1 has no checksums, and nothing to compare counts as agreement. Callers that need proof
  // of data must check for an empty list as well.
  EXPECT_TRUE(r.AreShardsTheSame("db", "c", 1));
  // The full list is returned even when its entries disagree, here because of "j". Unknown
  // collections and databases give an empty list with true.
  const auto [indexes, same] = r.GetIndexesChecksum("db", "c");
  EXPECT_EQ(indexes, (std::vector<std::string>{"i", "i", "j"}));
  EXPECT_FALSE(same);
  EXPECT_EQ(r.GetIndexesChecksum("db", "nope"), (std::pair<std::vector<std::string>, bool>{{}, true}));
  EXPECT_EQ(r.GetViewChecksum("db", "v"), (std::pair<std::vector<std::string>, bool>{{"x", "x"}, true}));
  EXPECT_EQ(r.GetViewChecksum("other", "v"), (std::pair<std::vector<std::string>, bool>{{}, true}));
}

// Collections "c" and "x" have two and three shards, so the expected count of 3 proves that just
// the excluded collection is counted.
TEST(DataCenters, GoldenJsonExcludedShardsAndLookup) {
  DataCenterDatabaseResponse db{
      .DatabaseID = "d1", .Collections = {}, .Views = {{"v", {}}}, .ExcludedCollections = {}, .Err = {}};
  db.Collections["c"] = {.CollectionID = "c1", .Shards = {{0, {"s1"}}, {1, {"s2"}}}};
  db.ExcludedCollections["x"] = {.CollectionID = "x1", .Shards = {{0, {"s3"}}, {1, {"s4"}}, {2, {"s5"}}}};
  DataCentersResponse r{.DataCenters = {{.Databases = {{"db", db}}, .ID = "dc1"}, {.Databases = {}, .ID = "dc2"}}};
  EXPECT_EQ(json::Marshal(r).value(),
            R"({"datacenters":[{"databases":{"db":{"database_id":"d1","collections":{"c":{"collection_id":"c1",)"
            R"("shards":{"0":{"ID":"s1"},"1":{"ID":"s2"}}}},"views":{"v":{}},"excluded_collections":{"x":)"
            R"({"collection_id":"x1","shards":{"0":{"ID":"s3"},"1":{"ID":"s4"},"2":{"ID":"s5"}}}}}},)"
            R"("id":"dc1"},{"id":"dc2"}]})");
  EXPECT_EQ(r.DataCenters[0].GetExcludedShardsCount(), 3);
  // The lookup returns a pointer to the element inside the list, not a copy, so it becomes invalid
  // if the vector reallocates. An unknown ID gives a null pointer.
  EXPECT_EQ(r.ByID("dc2"), &r.DataCenters[1]);
  EXPECT_EQ(r.ByID("dc3"), nullptr);
  EXPECT_EQ(json::Marshal(DataCentersResponse{}).value(), "{}");
}

// Unlike the records that omit empty fields, this one writes zeros and false values, and unset
// lists become null.
TEST(ClusterConfiguration, GoldenJsonWithUnsetListAsNull) {
  ClusterConfiguration c;
  c.Version.Version = "3.11.0";
  c.DBServersCount = 3;
  // The 64-bit type is needed because shifting a 32-bit int by 40 is undefined. The result is
  // 1099511627776, too large for 32 bits.
  c.DiskSpaceTotal = int64_t{1} << 40;
  EXPECT_EQ(json::Marshal(c).value(),
            R"({"versionInfo":{"version":"3.11.0"},"dbServersCount":3,"diskSpaceTotal":1099511627776,)"
            R"("diskSpaceFree":0,"isCluster":false,"mastersInfo":null,"maxUsedReplicationFactor":0,)"
            R"("maxUsedNumberOfShards":0,"maxReplicationFactor":0,"forceMevrin":false})");
  MastersResponse m;
  EXPECT_EQ(json::Marshal(m).value(), R"({"masters":null})");
  m.Masters = {{.ID = "m1", .Endpoint = "https://m1:8629", .Leader = true, .Version = "1.0"}};
  EXPECT_EQ(json::Marshal(m).value(),
            R"({"masters":[{"id":"m1","endpoint":"https://m1:8629","leader":true,"version":"1.0"}]})");
  EXPECT_EQ(json::Marshal(EndpointsResponse{}).value(), R"({"endpoints":null})");
  EXPECT_EQ(json::Marshal(ChannelPrefixInfo{.Prefix = "p"}).value(), R"({"prefix":"p"})");
  // One minute is written as 60000000000 nanoseconds.
  EXPECT_EQ(json::Marshal(MessageTimeoutInfo{.MessageTimeout = std::chrono::minutes(1)}).value(),
            R"({"messageTimeout":60000000000})");
  EXPECT_EQ(json::Marshal(IsChannelRelevantResponse{}).value(), R"({"isRelevant":false})");
}

}  // namespace
}  // namespace corvanesync::syncapi
