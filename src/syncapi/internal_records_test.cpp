/*
 * Pins the exact JSON of shard status, handshake, task and worker records, together with the small
 * rules they carry: comparison, validation, defaults, expiry and masking. Most tests fill a
 * record, compare its whole text with a literal, then change a field and check the answer again.
 * The tests share no state. Within a test one record is often reused, so later expectations depend
 * on the assignments before them.
 */
#include <gtest/gtest.h>

#include "json/codec.h"
#include "syncapi/handshake.h"
#include "syncapi/shard_status.h"
#include "syncapi/task_records.h"
#include "syncapi/worker_records.h"

namespace corvanesync::syncapi {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(IsSignificantDelayDiff, Table) {
  struct Case {
    int64_t delay, reference;
    bool significant;
  };
  // A difference of exactly a tenth of the reference is still insignificant: 90 and 110 against
  // 100 pass, 89 and 111 do not. Against a reference of 0 there is no tolerance, so 1 and -1 both
  // count while 0 does not.
  const Case cases[] = {
      {100, 100, false}, {89, 100, true}, {90, 100, false}, {110, 100, false}, {111, 100, true},
      {1, 0, true},      {-1, 0, true},   {0, 0, false},    {0, 100, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSignificantDelayDiff(nanoseconds(c.delay), nanoseconds(c.reference)), c.significant)
        << c.delay << " against " << c.reference;
  }
}

// A default status writes its zero delay, false flags and zero times but no status message. The
// comparisons then start from one filled status and vary its copies.
TEST(SynchronizationStatus, WritesDelayAndInSyncAlwaysAndComparesWithTolerance) {
  SynchronizationStatus s;
  EXPECT_EQ(json::Marshal(s).value(),
            R"({"status":"","delay":0,"last_message":"0001-01-01T00:00:00Z",)"
            R"("last_data_change":"0001-01-01T00:00:00Z","last_shard_master_change":"0001-01-01T00:00:00Z",)"
            R"("shard_master_known":false,"in_sync":false})");

  s.Status = SyncStatusRunning;
  s.Delay = nanoseconds(100);
  s.LastMessage = json::Time::Parse("2024-05-06T09:00:00+02:00").value();
  SynchronizationStatus other = s;
  // 105 against 100 lies within the tolerance, while the 120 set further down exceeds it.
  other.Delay = nanoseconds(105);
  // 09:00 at +02:00 and 07:00 in UTC are the same instant, so the times compare by instant and not
  // by their text.
  other.LastMessage = json::Time::Parse("2024-05-06T07:00:00Z").value();
  EXPECT_TRUE(s.IsSame(other));
  other.Delay = nanoseconds(120);
  EXPECT_FALSE(s.IsSame(other));
  // Status texts compare as written: "" is not "inactive" here.
  other = s;
  other.Status = "";
  SynchronizationStatus inactive = other;
  inactive.Status = SyncStatusInactive;
  EXPECT_FALSE(other.IsSame(inactive));
  // Copying `s` again undoes the previous change, so that the next comparison differs in one field
  // only.
  other = s;
  other.InSync = true;
  EXPECT_FALSE(s.IsSame(other));
  other = s;
  // Here a zero time meets a set one. Times have to match, unlike the delay, which may drift a
  // little.
  other.LastDataChange = s.LastMessage;
  EXPECT_FALSE(s.IsSame(other));

  // A list that was never filled is written as null, not as [] and not left out.
  SynchronizationShardStatusRequest r;
  EXPECT_EQ(json::Marshal(r).value(), R"({"entries":null})");
  r.Entries = {{.RemoteID = "t1", .Database = "db", .Collection = "c", .ShardIndex = 4, .Status = {}}};
  // Only the beginning is compared. The rest is a default status, whose full text is checked
  // above.
  EXPECT_NE(json::Marshal(r).value().find(R"({"entries":[{"remoteID":"t1","database":"db","collection":"c",)"
                                          R"("shardIndex":4,"status":{"status":"","delay":0,)"),
            std::string::npos);
  EXPECT_EQ(json::Marshal(UpdateIncomingSynchronizationStatusRequest{.TotalNumberOfShards = 9}).value(),
            R"({"totalNumberOfShards":9})");
}

TEST(Handshake, GoldenJsonAndCopies) {
  OutgoingSynchronizationRequest r;
  r.ID = "t1";
  r.Target = {"https://t1:8629"};
  r.Channels.Inventory = "inv";
  r.MessageQueueConfig.Endpoints = {"https://t1:8629"};
  EXPECT_EQ(json::Marshal(r).value(),
            R"({"id":"t1","target":["https://t1:8629"],"channels":{"inventory":"inv"},"mq-config":)"
            R"({"endpoints":["https://t1:8629"],"authentication":{"clientCertificate":"","clientKey":"",)"
            R"("clientToken":"","caCertificate":""}}})");
  OutgoingSynchronizationRequest copy = r.Clone();
  // The result of Merge is assigned back to the copy alone. The copy then has a changed target and
  // an emptied queue list, and both lists of the original must still hold one entry.
  copy.Target = copy.Target.Merge(std::vector<std::string>{"https://t2:8629"});
  copy.MessageQueueConfig.Endpoints = Endpoint{};
  EXPECT_EQ(r.Target.size(), 1u);
  EXPECT_EQ(r.MessageQueueConfig.Endpoints.size(), 1u);

  EXPECT_EQ(json::Marshal(OutgoingSynchronizeShardRequest{.Channels = {.Control = "c", .Data = "d"}}).value(),
            R"({"channels":{"control":"c","data":"d"}})");
  // The parentheses around the first braced value keep its comma from splitting the macro's
  // argument. The two cases below change one name each, so neither can be left out of the
  // comparison.
  EXPECT_TRUE((Channels{"c", "d"}).IsEqual(Channels{"c", "d"}));
  EXPECT_FALSE((Channels{"c", "d"}).IsEqual(Channels{"c", "x"}));
  EXPECT_FALSE((Channels{"c", "d"}).IsEqual(Channels{"x", "d"}));
}

TEST(Tasks, StartTaskRequestInlinesTheTaskWhileTaskInfoNestsIt) {
  // The task's channels name Data before Control, the reverse of the handshake's channels.
  // Designated initializers must follow the declaration order, and the JSON keys come out in that
  // order as well.
  syncapi::TaskData task{.Type = syncapi::TaskTypeSendShard,
                         .Persistent = false,
                         .Channels = {.Data = "d", .Control = "c"},
                         .TargetID = "t1",
                         .Database = "db",
                         .Collection = "col",
                         .ShardIndex = 2};
  StartTaskRequest start;
  // Assigns only the inherited task part. The request's own ID and queue configuration stay as
  // they were, which is why the ID is set separately.
  static_cast<syncapi::TaskData&>(start) = task;
  start.ID = "task1";
  // The false "persistent" is left out, whereas the queue configuration is written in full
  // although nothing filled it.
  const std::string startJson =
      R"({"id":"task1","type":"send-shard","channels":{"data":"d","control":"c"},"target_id":"t1",)"
      R"("database":"db","collection":"col","shardIndex":2,"remote-mq-config":{"endpoints":null,)"
      R"("authentication":{"clientCertificate":"","clientKey":"","clientToken":"","caCertificate":""}}})";
  EXPECT_EQ(json::Marshal(start).value(), startJson);
  StartTaskRequest back;
  ASSERT_TRUE(json::Unmarshal(startJson, back));
  // Equals takes the plain task, so the request's ID and queue configuration play no part in it.
  EXPECT_TRUE(back.Equals(task));
  EXPECT_TRUE(back.IsShardSpecific());

  // An assignment with nothing set means that no worker has the task. Once it is filled below, its
  // time must keep the -03:00 offset and the fraction .25.
  TaskInfo info{.ID = "task1", .Task = task, .Assignment = {}};
  EXPECT_FALSE(info.IsAssigned());
  info.Assignment = {
      .WorkerID = "w1", .CreatedAt = json::Time::Parse("2024-05-06T07:08:09.25-03:00").value(), .Counter = 2};
  EXPECT_TRUE(info.IsAssigned());
  EXPECT_EQ(json::Marshal(info).value(),
            R"({"id":"task1","task":{"type":"send-shard","channels":{"data":"d","control":"c"},"target_id":"t1",)"
            R"("database":"db","collection":"col","shardIndex":2},"assignment":{"worker_id":"w1",)"
            R"("created_at":"2024-05-06T07:08:09.25-03:00","counter":2}})");
  // An empty task list is left out altogether, unlike the worker list, which is written as null.
  EXPECT_EQ(json::Marshal(TasksResponse{}).value(), "{}");
  EXPECT_EQ(json::Marshal(TaskCompletedRequest{}).value(), "{}");
  EXPECT_EQ(json::Marshal(TaskCompletedRequest{.Error = true}).value(), R"({"error":true})");
}

TEST(Workers, RegistrationKeysValidationAndExpiry) {
  WorkerRegistrationResponse r;
  r.ID = "w1";
  r.Endpoint = "https://w1:8729";
  r.ServerID = 7;
  r.HostID = "h1";
  // 1000 seconds after the epoch is 16 minutes and 40 seconds, hence 00:16:40Z in the text. The
  // timeout of 30 seconds is written as 30000000000 nanoseconds.
  r.ExpiresAt = json::Time::FromWall(WallTime(seconds(1000)));
  r.MessageTimeout = seconds(30);
  EXPECT_EQ(json::Marshal(r).value(),
            R"({"id":"w1","endpoint":"https://w1:8729","expiresAt":"1970-01-01T00:16:40Z","serverID":7,)"
            R"("host":"h1","messageTimeout":30000000000})");
  // The host's key is "HostID" in the request but "host" in the response, so the two can't be
  // swapped. The empty token is left out.
  EXPECT_EQ(json::Marshal(
                WorkerRegistrationRequest{.Endpoint = "e", .Token = {}, .HostID = "h1", .DBServerAffinity = "PRMR-1"})
                .value(),
            R"({"endpoint":"e","HostID":"h1","dbServerAffinity":"PRMR-1"})");
  EXPECT_EQ(json::Marshal(WorkerRegistrations{}).value(), R"({"workers":null})");
  EXPECT_EQ(json::Marshal(ConfigureWorkerRequest{.Endpoint = "e"}).value(), R"({"endpoint":"e"})");
  EXPECT_EQ(json::Marshal(ConfigurationRequest{.JWTSecret = "s"}).value(), R"({"secret":"s"})");

  EXPECT_TRUE(r.Validate());
  struct Case {
    std::string id, endpoint;
    int64_t serverID;
    const char* text;
  };
  // Each row fills one more field than the row before, which pins the order of the checks: with
  // all three missing, only the ID is reported.
  for (const Case& c :
       {Case{"", "", 0, "ID empty"}, Case{"w", "", 0, "Endpoint empty"}, Case{"w", "e", 0, "ServerID == 0"}}) {
    WorkerRegistration bad{.ID = c.id,
                           .Endpoint = c.endpoint,
                           .ExpiresAt = {},
                           .ServerID = c.serverID,
                           .HostID = {},
                           .DBServerAffinity = {}};
    EXPECT_EQ(bad.Validate().error().Message(), c.text);
  }

  // The clock starts exactly at the expiry time, which still counts as valid; one nanosecond later
  // the registration has expired.
  ManualClock clock(WallTime(seconds(1000)));
  EXPECT_FALSE(r.IsExpired(clock));
  clock.Advance(nanoseconds(1));
  EXPECT_TRUE(r.IsExpired(clock));
}

TEST(WorkerConfiguration, DefaultsAndValidation) {
  struct Case {
    int64_t min, max;
    const char* before;  // Validate before SetDefaults; null: valid
    const char* after;   // after SetDefaults
  };
  // Zero and negative factors are replaced by the defaults, so {0, 0} and {-1, 1} become valid.
  // {3, 2} stays invalid, because SetDefaults leaves positive values alone even when they
  // contradict each other. Equal factors are allowed.
  const Case cases[] = {
      {0, 0, "MinReplicationFactor must be >= 1", nullptr},
      {2, 0, "MaxReplicationFactor must be >= 1", nullptr},
      {3, 2, "MaxReplicationFactor must be >= MinReplicationFactor",
       "MaxReplicationFactor must be >= MinReplicationFactor"},
      {2, 2, nullptr, nullptr},
      {-1, 1, "MinReplicationFactor must be >= 1", nullptr},
  };
  for (const Case& c : cases) {
    WorkerConfiguration w;
    w.Cluster.MinReplicationFactor = c.min;
    w.Cluster.MaxReplicationFactor = c.max;
    Status before = w.Validate();
    // A valid result has no error to read, so it is compared as an empty text, and a null
    // expectation is turned into the same.
    EXPECT_EQ(before ? "" : before.error().Message(), c.before ? c.before : "");
    w.SetDefaults();
    Status after = w.Validate();
    EXPECT_EQ(after ? "" : after.error().Message(), c.after ? c.after : "");
  }
  WorkerConfiguration w;
  w.SetDefaults();
  EXPECT_EQ(w.Cluster.MinReplicationFactor, 1);
  // The default maximum is the largest int64_t, so it can't conflict with a minimum chosen later.
  EXPECT_EQ(w.Cluster.MaxReplicationFactor, 9223372036854775807);
  w.Cluster.MinReplicationFactor = 2;
  w.Cluster.MaxReplicationFactor = 3;
  w.SetDefaults();
  EXPECT_EQ(w.Cluster.MinReplicationFactor, 2);
  EXPECT_EQ(w.Cluster.MaxReplicationFactor, 3);
}

// The cluster's CA travels to the worker under a key of its own, left out
// when empty so that an older peer reads the record unchanged.
TEST(WorkerConfiguration, ClusterCACertificateOnlyWhenGiven) {
  WorkerClusterConfiguration c;
  c.Endpoints = {{"https://c1:8529"}};
  // The replication factors are zero here and are left out as well.
  EXPECT_EQ(json::Marshal(c).value(), R"({"endpoints":["https://c1:8529"]})");
  c.CACertificate = "PEM";
  EXPECT_EQ(json::Marshal(c).value(), R"({"endpoints":["https://c1:8529"],"caCertificate":"PEM"})");
  WorkerClusterConfiguration back;
  // Neither null endpoints nor an unknown key may keep the certificate from being read.
  ASSERT_TRUE(json::Unmarshal(R"({"endpoints":null,"caCertificate":"PEM","future":1})", back));
  EXPECT_EQ(back.CACertificate, "PEM");
}

// The first half sets just two secrets: those are masked, while the unset ones still show as
// empty, and the unset JWT secret does not appear. The second half sets the remaining five.
TEST(WorkerConfiguration, AsMaskedStringMasksEverySecretThatIsSet) {
  WorkerConfiguration w;
  w.Cluster.Endpoints = {{"https://c1:8529"}};
  w.Cluster.MinReplicationFactor = 1;
  w.HTTPServer.Certificate = "CERT";
  w.MessageQueue.Endpoints = {"https://m1:8629"};
  w.MessageQueue.Authentication.ClientToken = "TOKEN";
  // The JSON writer escapes < and >, as every peer expects.
  EXPECT_EQ(w.AsMaskedString(),
            R"({"cluster":{"endpoints":["https://c1:8529"],"min-replication-factor":1},"httpServer":)"
            R"({"certificate":"\u003cmasked\u003e","key":""},"mq":{"endpoints":["https://m1:8629"],)"
            R"("authentication":{"clientCertificate":"","clientKey":"","clientToken":"\u003cmasked\u003e",)"
            R"("caCertificate":""}}})");

  w.Cluster.JWTSecret = "JWT";
  w.HTTPServer.Key = "KEY";
  w.MessageQueue.Authentication.ClientCertificate = "MQCERT";
  w.MessageQueue.Authentication.ClientKey = "MQKEY";
  w.MessageQueue.Authentication.CACertificate = "MQCA";
  const std::string masked = w.AsMaskedString();
  // The search is case-sensitive, so the upper-case values can't be confused with key names such
  // as "clientKey" or "caCertificate".
  for (const char* secret : {"JWT", "KEY", "CERT", "MQCERT", "MQKEY", "MQCA", "TOKEN"}) {
    EXPECT_EQ(masked.find(secret), std::string::npos) << secret;
  }
  // The search above would also pass if a field were missing from the text. Counting shows that
  // all seven were replaced: the JWT secret, two server values and four queue values.
  std::size_t count = 0;
  // Searching on from `at + 1` moves past the last hit; from `at` the loop would find it again
  // forever.
  for (std::size_t at = masked.find("masked"); at != std::string::npos; at = masked.find("masked", at + 1)) ++count;
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(w.HTTPServer.Key, "KEY");  // the configuration itself is untouched
}

}  // namespace
}  // namespace corvanesync::syncapi
