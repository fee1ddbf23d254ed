/*
 * Fills the two simulated clusters with their starting data and holds the tables that say what
 * that data is. Both seeding functions walk the one collection table, which also gives the shard
 * count and the ordinary subset, so a change to the table reaches them all. Collections, documents
 * and indexes go straight into the cluster's stores, while views are created through a client on
 * its endpoints. Store errors are turned into the common error type, and a failed step leaves what
 * was written before it in place.
 */
#include "twoclusters/sample_data.h"

#include <fmt/format.h>

#include "cluster/access/client.h"
#include "fixtures/access_client.h"
#include "shardpair/pair_data.h"

namespace corvanesync::twoclusters {

namespace {

Error AsSampleError(const fakecluster::ApiError& e) {
  return errors::New(fmt::format("{} {}: {}", e.code, e.errorNum, e.errorMessage));
}

Status CreateSampleCollection(fakecluster::Cluster& cluster, const SampleCollection& c) {
  // A database is created only when it is not found: "orders" makes "shop", and "customers" then
  // finds it.
  if (!cluster.databases().Get(c.database)) {
    if (auto made = cluster.databases().Create(c.database); !made) return Fail(AsSampleError(made.error()));
  }
  // The leading underscore alone decides whether the collection is a system one: "_users" is,
  // "orders" is not.
  auto made = cluster.documents().CreateCollection(
      c.database, {{"name", c.name}, {"numberOfShards", c.shards}, {"isSystem", c.name.starts_with("_")}});
  if (!made) return Fail(AsSampleError(made.error()));
  return Ok();
}

// Writes the documents as they are, replacing any of the same key.
Status PutDocuments(fakecluster::Cluster& cluster, const std::string& database, const std::string& collection,
                    const std::vector<nlohmann::json>& docs) {
  // The parsed documents are views into the body.
  const std::string body = nlohmann::json(docs).dump();
  auto parsed = fakecluster::ParseDocuments(body, false);
  if (!parsed) return Fail(AsSampleError(parsed.error()));
  fakecluster::WriteOptions options;
  options.overwrite_mode = "replace";
  auto written = cluster.documents().Write(database, collection, fakecluster::WriteOp::kInsert, *parsed, options);
  if (!written) return Fail(AsSampleError(written.error()));
  // A write accepted as a whole still carries one result per document, so each is looked at and
  // the first failure is returned.
  for (const auto& one : *written) {
    if (!one) return Fail(AsSampleError(one.error()));
  }
  return Ok();
}

// The name is also the key, which is what lets the comparison leave out the root user by the key
// "root".
nlohmann::json UserDocument(const std::string& name, const std::string& password) {
  return {{"_key", name},
          {"user", name},
          {"active", true},
          {"authData", {{"active", true}, {"simple", {{"method", "sha256"}, {"hash", password}}}}}};
}

}  // namespace

const std::vector<SampleCollection>& SampleCollections() {
  static const std::vector<SampleCollection> collections = {
      {"shop", "orders", 3},    {"shop", "customers", 2}, {"crm", "contacts", 2},   {"crm", "notes", 2},
      {"_system", "_users", 1}, {"_system", "_jobs", 1},  {"_system", "_queues", 1}};
  return collections;
}

std::vector<SampleCollection> OrdinaryCollections() {
  std::vector<SampleCollection> out;
  for (const auto& c : SampleCollections()) {
    if (!c.name.starts_with("_")) out.push_back(c);
  }
  return out;
}

const std::vector<std::pair<std::string, std::string>>& SampleViews() {
  static const std::vector<std::pair<std::string, std::string>> views = {{"shop", "shop_view"}, {"crm", "crm_view"}};
  return views;
}

// With the present table 3 + 2 + 2 + 2 ordinary shards and three system ones: 12.
int SampleShardCount() {
  int n = 0;
  for (const auto& c : SampleCollections()) n += c.shards;
  return n;
}

std::vector<nlohmann::json> SourceUsers() {
  return {UserDocument("root", "source-root"), UserDocument("alice", "a"), UserDocument("bob", "b")};
}

nlohmann::json TargetRootUser() { return UserDocument("root", "target-root"); }

Status SeedSource(fakecluster::Cluster& source, int documents) {
  for (const auto& c : SampleCollections()) CS_CHECK(CreateSampleCollection(source, c));
  for (const auto& c : OrdinaryCollections()) {
    // The end of the range is exclusive: 5,000 documents give "orders-0" to "orders-4999", so
    // later inserts can start at 5,000 without meeting an existing key.
    CS_CHECK(shardpair::WriteDocuments(source, c.database, c.name, fakecluster::WriteOp::kInsert, c.name + "-", 0,
                                       documents));
  }
  for (const auto& [database, collection] : {std::pair{"shop", "orders"}, std::pair{"crm", "contacts"}}) {
    auto made = source.documents().EnsureIndex(database, collection, {{"type", "persistent"}, {"fields", {"n"}}});
    if (!made) return Fail(AsSampleError(made.error()));
  }
  CS_CHECK(PutDocuments(source, "_system", "_users", SourceUsers()));
  CS_CHECK(PutDocuments(source, "_system", "_jobs",
                        {{{"_key", "job-1"}, {"type", "backup"}}, {{"_key", "job-2"}, {"type", "cleanup"}}}));
  CS_CHECK(PutDocuments(source, "_system", "_queues", {{{"_key", "queue-1"}, {"maxWorkers", 2}}}));

  const auto client = CS_TRY(access::InitCorvaneDBClient(
      {.Auth = std::make_shared<access::testing::TestAuth>(source.jwt_secret()), .Endpoints = source.endpoints()}));
  // One deadline is shared by all the views: 30 seconds for the whole loop, not for each.
  const ScopedContext ctx{WithTimeout(Background(), std::chrono::seconds(30))};
  for (const auto& [database, name] : SampleViews()) {
    auto db = CS_TRY(client->ClientV2()->Database(ctx.ctx(), database));
    access::InventoryView view;
    view.value = {{"name", name}, {"type", "corvanesearch"}, {"cleanupIntervalStep", 3}};
    CS_CHECK(client->CreateView(ctx.ctx(), *db, view));
  }
  return Ok();
}

Status SeedTarget(fakecluster::Cluster& target) {
  for (const auto& c : SampleCollections()) {
    // Only "_users" and "_jobs" pass. "shop", "crm" and "_queues" are not created here, so
    // ordinary documents found in the target later were not seeded.
    if (c.database == "_system" && c.name != "_queues") CS_CHECK(CreateSampleCollection(target, c));
  }
  // This root user differs from the source's in its hash, so a synchronization that overwrote it
  // would show.
  CS_CHECK(PutDocuments(target, "_system", "_users", {TargetRootUser()}));
  return PutDocuments(target, "_system", "_jobs", {{{"_key", "stale-job"}, {"type", "left over"}}});
}

}  // namespace corvanesync::twoclusters
