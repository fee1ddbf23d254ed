/*
 * Pins the JSON form and the equality rules of task descriptions and TLS credentials. The JSON
 * checks compare whole strings, so a renamed key, a changed field order or a different omitempty
 * choice fails them. The equality checks start from equal values and change one part at a time,
 * which shows that each part counts by itself.
 */
#include "syncapi/task_data.h"

#include <gtest/gtest.h>

#include "json/codec.h"
#include "syncapi/tls_authentication.h"

namespace corvanesync::syncapi {
namespace {

TEST(TaskData, GoldenJsonLeavesOutEmptyFieldsButNeverTheChannels) {
  TaskData t{.Type = TaskTypeSendInventory,
             .Persistent = false,
             .Channels = {},
             .TargetID = {},
             .Database = {},
             .Collection = {},
             .ShardIndex = 0};
  // "channels" is registered without omitempty, so it stays as {} even though both names inside it
  // are left out. Persistent false and ShardIndex 0 vanish as well.
  EXPECT_EQ(json::Marshal(t).value(), R"({"type":"send-inventory","channels":{}})");
  t = {.Type = TaskTypeReceiveShard,
       .Persistent = true,
       .Channels = {.Data = "d1", .Control = "c1"},
       .TargetID = "t1",
       .Database = "db",
       .Collection = "col",
       .ShardIndex = 3};
  const std::string golden = R"({"type":"receive-shard","persistent":true,"channels":{"data":"d1","control":"c1"},)"
                             R"("target_id":"t1","database":"db","collection":"col","shardIndex":3})";
  EXPECT_EQ(json::Marshal(t).value(), golden);
  // Decoding starts from a default object, so a key that was not read back would leave its field
  // different from t.
  TaskData back;
  ASSERT_TRUE(json::Unmarshal(golden, back));
  EXPECT_TRUE(back.Equals(t));
  EXPECT_TRUE(back.IsShardSpecific());
}

TEST(TaskData, EqualsComparesEveryFieldAndShardSpecificNeedsBothNames) {
  const TaskData base{.Type = TaskTypeSendShard,
                      .Persistent = false,
                      .Channels = {.Data = "d", .Control = "c"},
                      .TargetID = "t",
                      .Database = "db",
                      .Collection = "col",
                      .ShardIndex = 1};
  // One copy for each compared value: six plain fields and the two channel names. A field added to
  // TaskData needs its own variant here, or its comparison goes untested.
  std::vector<TaskData> variants(8, base);
  variants[0].Type = TaskTypeReceiveShard;
  variants[1].Persistent = true;
  variants[2].Channels.Data = "x";
  variants[3].Channels.Control = "x";
  variants[4].TargetID = "x";
  variants[5].Database = "x";
  variants[6].Collection = "x";
  variants[7].ShardIndex = 2;
  for (const TaskData& v : variants) EXPECT_FALSE(base.Equals(v));
  TaskData noCollection = base;
  // Database stays "db", so this fails if IsShardSpecific accepts either name alone.
  noCollection.Collection.clear();
  EXPECT_FALSE(noCollection.IsShardSpecific());
}

TEST(TLSAuthentication, InlineClientKeysIdentityTextsAndEquality) {
  TLSAuthentication a;
  a.ClientCertificate = "cert";
  a.ClientKey = "key";
  a.ClientToken = "tok";
  a.CACertificate = "ca";
  EXPECT_EQ(json::Marshal(a).value(),
            R"({"clientCertificate":"cert","clientKey":"key","clientToken":"tok","caCertificate":"ca"})");
  EXPECT_EQ(json::Marshal(TLSAuthentication{}).value(),
            R"({"clientCertificate":"","clientKey":"","clientToken":"","caCertificate":""})");
  EXPECT_EQ(a.String(), "cert/key/tok/ca");
  // String is not virtual and the derived version hides the base one, so the cast selects the text
  // without the CA certificate.
  EXPECT_EQ(static_cast<const TLSClientAuthentication&>(a).String(), "cert/key/tok");
  TLSAuthentication b = a;
  EXPECT_TRUE(a.Equals(b));
  b.ClientToken = "other";
  EXPECT_FALSE(a.Equals(b));
  // Restores the token first, so that only the CA certificate can make the next comparison fail.
  b = a;
  b.CACertificate = "other";
  EXPECT_FALSE(a.Equals(b));
}

}  // namespace
}  // namespace corvanesync::syncapi
