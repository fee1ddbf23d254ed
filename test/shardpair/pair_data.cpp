/*
 * Fills and reads a simulated cluster's stores through direct calls and turns the stores' ApiError
 * values into the Status that the harness returns. A collection must exist before documents are
 * written to it.
 */
#include "shardpair/pair_data.h"

#include <vector>

#include <fmt/format.h>

namespace corvanesync::shardpair {

namespace {

// Joins the three parts as "<code> <errorNum>: <message>", so both numbers stay readable in a test
// failure.
Error AsError(const fakecluster::ApiError& e) {
  return errors::New(fmt::format("{} {}: {}", e.code, e.errorNum, e.errorMessage));
}

}  // namespace

Status CreateShardCollection(fakecluster::Cluster& cluster, const std::string& database,
                             const std::string& collection) {
  // Creating the database just when it is missing lets several collections share one.
  if (!cluster.databases().Get(database)) {
    if (auto made = cluster.databases().Create(database); !made) return Fail(AsError(made.error()));
  }
  auto made = cluster.documents().CreateCollection(database, {{"name", collection}, {"numberOfShards", 1}});
  if (!made) return Fail(AsError(made.error()));
  return Ok();
}

Status WriteDocuments(fakecluster::Cluster& cluster, const std::string& database, const std::string& collection,
                      fakecluster::WriteOp op, const std::string& prefix, int from, int to, size_t padding) {
  // The members are views: their texts must live until the write is done.
  std::vector<std::string> bodies;
  // The reservation keeps the strings from moving as the vector grows, which would leave earlier
  // views dangling. For [5, 8) it reserves 3; an empty or reversed range reserves 0 instead of a
  // negative count turned into a huge size_t.
  bodies.reserve(to > from ? static_cast<size_t>(to - from) : 0);
  std::vector<fakecluster::InputDocument> docs;
  for (int i = from; i < to; ++i) {
    fakecluster::InputDocument doc{.key = prefix + std::to_string(i), .rev = {}, .members = {}, .error = {}};
    if (op != fakecluster::WriteOp::kRemove) {
      bodies.push_back(fmt::format("\"n\":{},\"pad\":\"{}\"", i, std::string(padding, 'p')));
      doc.members = {bodies.back()};
    }
    docs.push_back(std::move(doc));
  }
  auto written = cluster.documents().Write(database, collection, op, docs, {});
  if (!written) return Fail(AsError(written.error()));
  // The request can succeed as a whole while single documents fail, so each result is checked too.
  // Nothing is undone here on a failure.
  for (const auto& one : *written) {
    if (!one) return Fail(AsError(one.error()));
  }
  return Ok();
}

void SwitchToReadOnly(fakecluster::Cluster& cluster) {
  cluster.admin().SetMode("readonly");
  cluster.agency().Set("/corvane/Readonly", true);
}

std::map<std::string, std::string> KeyRevisions(fakecluster::Cluster& cluster, const std::string& database,
                                                const std::string& collection) {
  std::map<std::string, std::string> out;
  auto docs = cluster.documents().Documents(database, collection);
  // A failed read gives an empty map, the same as an empty collection.
  if (!docs) return out;
  for (const auto& d : *docs) out[d.key] = d.rev;
  return out;
}

}  // namespace corvanesync::shardpair
