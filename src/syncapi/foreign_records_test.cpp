// Records written by another master (a newer version with more keys, a
// process in another time zone) are read and written back without losing
// anything this version knows.
#include <gtest/gtest.h>

#include "json/codec.h"
#include "syncapi/checksums.h"
#include "syncapi/datacenter.h"
#include "syncapi/shard_status.h"
#include "syncapi/sync_info.h"
#include "syncapi/synchronization.h"
#include "syncapi/task_records.h"
#include "syncapi/worker_records.h"

namespace corvanesync::syncapi {
namespace {

// Both texts are complete JSON documents. The comparison is by text, so `known` must have its keys
// in the order the record writes them, without extra spaces.
struct Case {
  std::string name;
  std::string written;  // by the other master
  std::string known;    // the same without the keys this version does not know
};

// Reads the foreign text into a default record of type T and writes that record out again. T can't
// be deduced from the braced cases, so each call names it. A failed read leaves only this helper,
// so the later cases still run.
template <class T>
void ExpectKnownPartsKept(const Case& c) {
  T record;
  ASSERT_TRUE(json::Unmarshal(c.written, record)) << c.name;
  EXPECT_EQ(json::Marshal(record).value(), c.known) << c.name;
}

TEST(ForeignRecords, UnknownKeysAreDroppedAndEverythingElseKept) {
  const std::string zeroTime = "0001-01-01T00:00:00Z";
  // The unknown keys sit at three depths: "mode" at the top, "lag_bytes" in a shard, and "extra"
  // in an outgoing entry, whose nested array and object must be skipped whole. The null source
  // stays null and the empty endpoint list stays [], so the two are not merged. Offsets and all
  // nine fraction digits survive too.
  ExpectKnownPartsKept<SyncInfo>({
      "status",
      R"({"source":null,"status":"running","mode":"x","shards":[{"database":"db","collection":"c",)"
      R"("shardIndex":12,"status":"failed","status_message":"m","delay":1500000000,)"
      R"("last_message":"2024-05-06T07:08:09.123456789+05:30","last_data_change":"2024-05-06T07:08:09-08:00",)"
      R"("last_shard_master_change":"0001-01-01T00:00:00Z","shard_master_known":true,"in_sync":true,)"
      R"("lag_bytes":17}],"shardsCount":1,"totalShardsCount":3,"outgoing":[{"id":"t1","endpoint":[],)"
      R"("status":"","extra":{"nested":[1,{"a":null}]}}],"cancellationAborted":true})",
      R"({"source":null,"status":"running","shards":[{"database":"db","collection":"c",)"
      R"("shardIndex":12,"status":"failed","status_message":"m","delay":1500000000,)"
      R"("last_message":"2024-05-06T07:08:09.123456789+05:30","last_data_change":"2024-05-06T07:08:09-08:00",)"
      R"("last_shard_master_change":"0001-01-01T00:00:00Z","shard_master_known":true,"in_sync":true}],)"
      R"("shardsCount":1,"totalShardsCount":3,"outgoing":[{"id":"t1","endpoint":[],"status":""}],)"
      R"("cancellationAborted":true})",
  });
  // Here "v2" is dropped inside the nested status and "batch" beside the entries. The zero delay,
  // the empty status and the false flags are still written, and the fraction .5 is not padded.
  ExpectKnownPartsKept<SynchronizationShardStatusRequest>({
      "shard status",
      R"({"entries":[{"remoteID":"r","database":"db","collection":"c","shardIndex":0,"status":)"
      R"({"status":"","delay":0,"last_message":"2030-01-01T00:00:00.5-00:30","last_data_change":")" +
          zeroTime + R"(","last_shard_master_change":")" + zeroTime +
          R"(","shard_master_known":false,"in_sync":false,"v2":true}}],"batch":3})",
      R"({"entries":[{"remoteID":"r","database":"db","collection":"c","shardIndex":0,"status":)"
      R"({"status":"","delay":0,"last_message":"2030-01-01T00:00:00.5-00:30","last_data_change":")" +
          zeroTime + R"(","last_shard_master_change":")" + zeroTime +
          R"(","shard_master_known":false,"in_sync":false}}]})",
  });
  // The creation time is 09:59:59.999 in UTC, so turning it into UTC would change the text and
  // fail the case. The assignment has no counter, and none is added on writing.
  ExpectKnownPartsKept<TaskInfo>({
      "task",
      R"({"id":"x","task":{"type":"receive-inventory","persistent":true,"channels":{"data":"d","prio":1},)"
      R"("priority":"high"},"assignment":{"worker_id":"w","created_at":"2024-12-31T23:59:59.999+14:00"}})",
      R"({"id":"x","task":{"type":"receive-inventory","persistent":true,"channels":{"data":"d"}},)"
      R"("assignment":{"worker_id":"w","created_at":"2024-12-31T23:59:59.999+14:00"}})",
  });
  // The task's keys lie beside "id" rather than under a key of their own. An unknown key two
  // levels down, "clientTokenType", must not disturb the sibling certificates and token.
  ExpectKnownPartsKept<StartTaskRequest>({
      "start task",
      R"({"id":"x","type":"send-shard","channels":{},"shardIndex":1,"remote-mq-config":{"endpoints":[],)"
      R"("authentication":{"clientCertificate":"","clientKey":"","clientToken":"t","caCertificate":"ca",)"
      R"("clientTokenType":"bearer"}},"deadline":"2024-01-01T00:00:00Z"})",
      R"({"id":"x","type":"send-shard","channels":{},"shardIndex":1,"remote-mq-config":{"endpoints":[],)"
      R"("authentication":{"clientCertificate":"","clientKey":"","clientToken":"t","caCertificate":"ca"}}})",
  });
  // A single nanosecond in the expiry time, a negative server ID and durations of 1 and 2
  // nanoseconds show that nothing is rounded or clamped.
  ExpectKnownPartsKept<WorkerRegistrationResponse>({
      "registration",
      R"({"id":"w","endpoint":"e","expiresAt":"2024-05-06T07:08:09.000000001+01:00","serverID":-3,)"
      R"("host":"h","zone":"eu","messageTimeout":1,"expiresDuration":2})",
      R"({"id":"w","endpoint":"e","expiresAt":"2024-05-06T07:08:09.000000001+01:00","serverID":-3,)"
      R"("host":"h","messageTimeout":1,"expiresDuration":2})",
  });
  // Shard "10" stands before "9" in the expected text, an order that numeric sorting would
  // reverse. Null shards and an empty checksum list also stay distinct.
  ExpectKnownPartsKept<ChecksumSynchronizationResponse>({
      "checksums",
      R"({"databases":{"db":{"collections":{"a":{"shards":null},"b":{"shards":{"10":[{"checksum":"x",)"
      R"("algo":"v2"}],"9":[]},"indexesChecksum":["i"]}},"views":{"v":{}}}},"duration":5})",
      R"({"databases":{"db":{"collections":{"a":{"shards":null},"b":{"shards":{"10":[{"checksum":"x"}],)"
      R"("9":[]},"indexesChecksum":["i"]}},"views":{"v":{}}}}})",
  });
  // View "v" loses its only key and must remain as {}, because its name is still known.
  ExpectKnownPartsKept<DataCentersResponse>({
      "data centres",
      R"({"datacenters":[{"databases":{"db":{"database_id":"1","views":{"v":{"type":"search"}},)"
      R"("excluded_collections":{"x":{"collection_id":"2","shards":{"3":{"ID":"s","leader":"d"}}}}}},)"
      R"("id":"dc","region":"r"}]})",
      R"({"datacenters":[{"databases":{"db":{"database_id":"1","views":{"v":{}},)"
      R"("excluded_collections":{"x":{"collection_id":"2","shards":{"3":{"ID":"s"}}}}}},"id":"dc"}]})",
  });
  // An absent "force" and an explicit false are different inputs, and each must come back as it
  // was given.
  for (const char* force : {"", R"(,"force":true)", R"(,"force":false)"}) {
    const std::string known =
        std::string(R"({"source":["https://s:1"],"authentication":{"clientCertificate":"","clientKey":"",)"
                    R"("clientToken":"","caCertificate":""})") +
        force + "}";
    // The foreign text is made by cutting the closing brace from `known` and appending one more
    // key: a text ending in "force":true} then ends in "force":true,"mode":"fast"}.
    ExpectKnownPartsKept<SynchronizationRequest>(
        {"synchronize", known.substr(0, known.size() - 1) + R"(,"mode":"fast"})", known});
  }
}

}  // namespace
}  // namespace corvanesync::syncapi
