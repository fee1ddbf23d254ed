/*
 * Builds small update messages and checks their JSON, plan version and hash, both alone and inside
 * a queue envelope. Database makes one database entry, Message wraps it into a full list, and
 * EncodePayload gives the payload's own JSON without an envelope. The view is the free-form part,
 * so the tests vary it to show what the hash depends on.
 */
#include "tasks/inventory/update_message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/codec.h"
#include "queue/message.h"

namespace corvanesync::inventory {
namespace {

using Json = nlohmann::json;

// The single collection carries the plan version, because PlanVersion reads it from there; the
// view is stored as given.
DatabaseInventory Database(std::string name, int64_t planVersion, Json view) {
  DatabaseInventory db{.Name = std::move(name), .Inventory = {}};
  access::InventoryCollection c;
  c.Parameters.Extended.Info.Name = "c";
  c.PlanVersion = planVersion;
  c.IsReady = true;
  db.Inventory.Collections = {c};
  db.Inventory.Views = {access::InventoryView{{std::move(view)}}};
  return db;
}

UpdateMessage Message(Json view) {
  UpdateMessage m;
  m.Databases = {Database("db", 7, std::move(view))};
  return m;
}

std::string EncodePayload(const UpdateMessage& m) {
  json::Writer w;
  EXPECT_TRUE(m.EncodeJSON(w));
  return std::string(w.Buffer());
}

TEST(UpdateMessage, PingIsTheVersionAloneInAnEnvelopeWithoutTypeOrCommand) {
  auto ping = std::make_shared<UpdateMessage>();
  EXPECT_EQ(ping->GetType(), 0);
  EXPECT_EQ(EncodePayload(*ping), R"({"version":"0.1"})");
  EXPECT_EQ(ping->PlanVersion(), 0);
  // The literal pins the canonical encoding: any change to a field name, the version text or the
  // omission of an empty database list gives another hash.
  EXPECT_EQ(ping->Hash().value_or(""), "29ab81fd79c306a15a32e692dba71e85dee7d5ea");

  auto envelope = queue::NewDataMessage("", "", "", 0, ping);
  ASSERT_TRUE(envelope);
  // The limit of 1 MiB is far above the size of a ping, so one call yields the complete envelope
  // for the searches below.
  const auto bytes = envelope->ChunkCreator(1 << 20);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  EXPECT_EQ(bytes->find("\"type\""), std::string::npos) << *bytes;
  EXPECT_EQ(bytes->find("\"command\""), std::string::npos) << *bytes;
  // The envelope has its own version, 0.4, apart from the payload's 0.1.
  EXPECT_NE(bytes->find(R"("version":"0.4")"), std::string::npos) << *bytes;
  EXPECT_TRUE(bytes->ends_with(R"("data":{"version":"0.1"}})")) << *bytes;
}

TEST(UpdateMessage, FullListGoldenJSONReadsBack) {
  const UpdateMessage m = Message(Json{{"name", "v"}, {"type", "search-alias"}});
  // Only fields marked omitempty vanish, so the empty properties, the empty keyOptions and the
  // zero time stay in the text.
  const std::string golden =
      R"({"version":"0.1","database":[{"name":"db","inventory":{"properties":{},"collections":[{"parameters":)"
      R"({"name":"c","keyOptions":{}},"planVersion":7,"isReady":true}],"views":[{"name":"v","type":"search-alias"}],)"
      R"("state":{"time":"0001-01-01T00:00:00Z"}}}]})";
  EXPECT_EQ(EncodePayload(m), golden);
  EXPECT_EQ(m.PlanVersion(), 7);

  UpdateMessage read;
  json::Decoder d(golden);
  ASSERT_TRUE(read.DecodeJSON(d));
  EXPECT_EQ(EncodePayload(read), golden);
  // The two fallbacks differ on purpose: if both hashes failed, "read" and "sent" would still make
  // the comparison fail.
  EXPECT_EQ(read.Hash().value_or("read"), m.Hash().value_or("sent"));
}

TEST(UpdateMessage, PlanVersionOfTheFirstCollectionOfTheFirstDatabase) {
  UpdateMessage m;
  m.Databases = {DatabaseInventory{.Name = "empty", .Inventory = {}}, Database("db", 7, Json::object())};
  // The first database has no collection, and the 7 in the second one must not be used instead.
  EXPECT_EQ(m.PlanVersion(), 0);
  std::swap(m.Databases[0], m.Databases[1]);
  EXPECT_EQ(m.PlanVersion(), 7);
}

TEST(UpdateMessage, HashFollowsTheContentNotTheMemberOrder) {
  const auto a = Message(Json::parse(R"({"name":"v","links":{"x":1,"y":[1,2]}})")).Hash();
  // Same content as the first with the members swapped at both levels, so the hash must match; the
  // third swaps two list elements, where order is content, so its hash must differ.
  const auto b = Message(Json::parse(R"({"links":{"y":[1,2],"x":1},"name":"v"})")).Hash();
  const auto c = Message(Json::parse(R"({"name":"v","links":{"x":1,"y":[2,1]}})")).Hash();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->size(), 40u);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);

  UpdateMessage renamed = Message(Json::parse(R"({"name":"v","links":{"x":1,"y":[1,2]}})"));
  renamed.Databases[0].Name = "other";
  EXPECT_NE(renamed.Hash().value_or(""), *a);
}

TEST(UpdateMessage, AnUnencodableMessageHasNoHash) {
  // JSON has no number for infinity, so encoding fails, and Hash must return that failure under
  // its own prefix.
  const auto hash = Message(Json{{"name", "v"}, {"ratio", std::numeric_limits<double>::infinity()}}).Hash();
  ASSERT_FALSE(hash);
  EXPECT_TRUE(hash.error().Message().starts_with("failed to marshal update message")) << hash.error().Message();
}

}  // namespace
}  // namespace corvanesync::inventory
