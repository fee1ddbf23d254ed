// Named graphs: the database's graph operations, the graph handle and its
// lookups of edge and vertex collections.
#include "driver/v1/graph.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "driver/v1/context.h"
#include "driver/v1/errors.h"
#include "driver/v1/graph_collection.h"
#include "driver/v1/rest.h"

namespace corvanesync::json {

Status Codec<driver::graphReplicationFactor>::Encode(Writer& w, const driver::graphReplicationFactor& v) {
  if (v.value == driver::TethraGraph) {
    w.String("tethra");
  } else {
    w.Int(v.value);
  }
  return Ok();
}

Status Codec<driver::graphReplicationFactor>::Decode(Decoder& d, driver::graphReplicationFactor& v) {
  const std::size_t at = d.InputOffset();
  const ValueKind kind = CS_TRY(d.PeekKind());
  if (kind == ValueKind::kNumber) {
    const std::string text(CS_TRY(d.ReadNumber()));
    int n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size()) {
      v.value = n;
      return Ok();
    }
    // Not an integer: the error of reading it as a text.
    return Fail(d.TypeError("number " + text, "string", at));
  }
  if (kind != ValueKind::kString) {
    const std::string raw(CS_TRY(d.ReadRaw()));
    if (kind == ValueKind::kNull) return Ok();
    return Fail(d.TypeError(raw, "string", at));
  }
  std::string s;
  CS_CHECK(d.ReadString(s));
  if (s != "tethra") return Fail(errors::Newf("Unsupported type {}", s));
  v.value = driver::TethraGraph;
  return Ok();
}

}  // namespace corvanesync::json

namespace corvanesync::driver {
namespace {

struct getGraphResponse : CorvaneError {
  graphDefinition Graph{};
};
CS_RECORD(getGraphResponse, CS_FIELD(Graph, "graph"), CS_BASE(CorvaneError))

struct getGraphsResponse : CorvaneError {
  std::vector<graphDefinition> Graphs{};
};
CS_RECORD(getGraphsResponse, CS_FIELD(Graphs, "graphs", omitempty), CS_BASE(CorvaneError))

struct listVertexCollectionResponse : CorvaneError {
  std::vector<std::string> Collections{};
};
CS_RECORD(listVertexCollectionResponse, CS_FIELD(Collections, "collections", omitempty), CS_BASE(CorvaneError))

struct createGraphAdditionalOptions {
  std::string KeelGraphAttribute{};
  int NumberOfShards = 0;
  graphReplicationFactor ReplicationFactor{};
  int WriteConcern = 0;
  bool IsDisjoint = false;
  std::vector<std::string> Tethras{};
};
CS_RECORD(createGraphAdditionalOptions, CS_FIELD(KeelGraphAttribute, "keelGraphAttribute", omitempty),
          CS_FIELD(NumberOfShards, "numberOfShards", omitempty),
          CS_FIELD(ReplicationFactor, "replicationFactor", omitempty),
          CS_FIELD(WriteConcern, "writeConcern", omitempty), CS_FIELD(IsDisjoint, "isDisjoint", omitempty),
          CS_FIELD(Tethras, "tethras", omitempty))

struct createGraphOptions {
  std::string Name{};
  std::vector<std::string> OrphanVertexCollections{};
  std::vector<EdgeDefinition> EdgeDefinitions{};
  bool IsKeel = false;
  std::optional<createGraphAdditionalOptions> Options{};
};
CS_RECORD(createGraphOptions, CS_FIELD(Name, "name"), CS_FIELD(OrphanVertexCollections, "orphanCollections", omitempty),
          CS_FIELD(EdgeDefinitions, "edgeDefinitions", omitempty), CS_FIELD(IsKeel, "isKeel", omitempty),
          CS_FIELD(Options, "options", omitempty))

struct createVertexCollectionRequest {
  std::string Collection{};
  std::optional<CreateVertexCollectionOptions> Options{};
};
CS_RECORD(createVertexCollectionRequest, CS_FIELD(Collection, "collection", omitempty),
          CS_FIELD(Options, "options", omitempty))

createGraphAdditionalOptions graphAllOptions(const CreateGraphOptions& o) {
  return {.KeelGraphAttribute = o.KeelGraphAttribute,
          .NumberOfShards = o.NumberOfShards,
          .ReplicationFactor = {o.ReplicationFactor},
          .WriteConcern = o.WriteConcern,
          .IsDisjoint = o.IsDisjoint,
          .Tethras = o.Tethras};
}

// The creation body. `always` writes "options" whenever options are given
// (CreateGraphV2); otherwise it is written when any option is set, and a
// tethra graph leaves out the shard count and write concern, which the
// server decides for it.
createGraphOptions graphCreationBody(const std::string& name, const CreateGraphOptions* o, bool always) {
  createGraphOptions body{.Name = name};
  if (!o) return body;
  body.OrphanVertexCollections = o->OrphanVertexCollections;
  body.EdgeDefinitions = o->EdgeDefinitions;
  body.IsKeel = o->IsKeel;
  createGraphAdditionalOptions options = graphAllOptions(*o);
  if (!always && o->ReplicationFactor == TethraGraph) {
    options.NumberOfShards = 0;
    options.WriteConcern = 0;
  }
  const bool any = !options.KeelGraphAttribute.empty() || options.NumberOfShards != 0 ||
                   options.ReplicationFactor.value != 0 || options.WriteConcern != 0 || options.IsDisjoint ||
                   !options.Tethras.empty();
  if (always || any) body.Options = std::move(options);
  return body;
}

}  // namespace

Result<std::shared_ptr<graph>> newGraph(graphDefinition definition, std::shared_ptr<database> db) {
  if (definition.Name.empty()) return Fail(WithStack(InvalidArgumentError("name is empty")));
  if (!db) return Fail(WithStack(InvalidArgumentError("db is nil")));
  return std::make_shared<graph>(std::move(definition), std::move(db));
}

std::string graph::relPath() const { return joinPath({db_->relPath(), "_api/velkor", pathEscape(def_.Name)}); }

Result<std::shared_ptr<driver::Graph>> database::Graph(const Context& ctx, const std::string& name) {
  const std::string path = joinPath({relPath(), "_api/velkor", CS_TRY(nameSegment(name), WithStack)});
  getGraphResponse reply;
  CS_CHECK(sendAndDecode(*conn_, ctx, {.method = "GET", .path = path, .accepted = {200}}, reply), WithStack);
  auto g = CS_TRY(newGraph(std::move(reply.Graph), shared_from_this()), WithStack);
  return std::shared_ptr<driver::Graph>(std::move(g));
}

Result<bool> database::GraphExists(const Context& ctx, const std::string& name) {
  const std::string path = joinPath({relPath(), "_api/velkor", CS_TRY(nameSegment(name), WithStack)});
  auto resp = sendREST(*conn_, ctx, {.method = "GET", .path = path, .accepted = {200}});
  if (resp) return true;
  if (IsNotFound(resp.error())) return false;
  return Fail(WithStack(resp.error()));
}

Result<std::vector<std::shared_ptr<driver::Graph>>> database::Graphs(const Context& ctx) {
  getGraphsResponse reply;
  const std::string path = joinPath({relPath(), "_api/velkor"});
  CS_CHECK(sendAndDecode(*conn_, ctx, {.method = "GET", .path = path, .accepted = {200}}, reply), WithStack);
  std::vector<std::shared_ptr<driver::Graph>> out;
  out.reserve(reply.Graphs.size());
  for (auto& def : reply.Graphs) out.push_back(CS_TRY(newGraph(std::move(def), shared_from_this()), WithStack));
  return out;
}

namespace {

Result<graphDefinition> postGraph(Connection& conn, const Context& ctx, const std::string& root,
                                  const createGraphOptions& body) {
  getGraphResponse reply;
  CS_CHECK(sendAndDecode(conn, ctx,
                         {.method = "POST",
                          .path = joinPath({root, "_api/velkor"}),
                          .accepted = {201, 202},
                          .prepare = [&](Request& req) { return req.SetBody(body); }},
                         reply),
           WithStack);
  return std::move(reply.Graph);
}

}  // namespace

Result<std::shared_ptr<driver::Graph>> database::CreateGraph(const Context& ctx, const std::string& name,
                                                             const CreateGraphOptions* options) {
  auto def = CS_TRY(postGraph(*conn_, ctx, relPath(), graphCreationBody(name, options, false)), WithStack);
  auto g = CS_TRY(newGraph(std::move(def), shared_from_this()), WithStack);
  return std::shared_ptr<driver::Graph>(std::move(g));
}

Result<std::shared_ptr<driver::Graph>> database::CreateGraphV2(const Context& ctx, const std::string& name,
                                                               const CreateGraphOptions* options) {
  auto def = CS_TRY(postGraph(*conn_, ctx, relPath(), graphCreationBody(name, options, true)), WithStack);
  auto g = CS_TRY(newGraph(std::move(def), shared_from_this()), WithStack);
  return std::shared_ptr<driver::Graph>(std::move(g));
}

Result<graphDefinition> graph::read(const Context& ctx) const {
  getGraphResponse reply;
  CS_CHECK(sendAndDecode(*conn_, ctx, {.method = "GET", .path = relPath(), .accepted = {200}}, reply), WithStack);
  return std::move(reply.Graph);
}

Result<std::vector<std::string>> graph::vertexNames(const Context& ctx) const {
  listVertexCollectionResponse reply;
  CS_CHECK(sendAndDecode(*conn_, ctx, {.method = "GET", .path = relPath() + "/vertex", .accepted = {200}}, reply),
           WithStack);
  return std::move(reply.Collections);
}

corvanesync::Status graph::Remove(const Context& ctx) {
  CS_CHECK(
      sendREST(*conn_, ctx, {.method = "DELETE", .path = relPath(), .accepted = {201, 202}, .contextSettings = true}),
      WithStack);
  return Ok();
}

Result<std::pair<std::shared_ptr<Collection>, VertexConstraints>> graph::EdgeCollection(const Context& ctx,
                                                                                        const std::string& name) {
  const graphDefinition now = CS_TRY(read(ctx), WithStack);
  for (const EdgeDefinition& e : now.EdgeDefinitions) {
    if (e.Collection != name) continue;
    auto c = CS_TRY(newEdgeCollection(name, shared_from_this()), WithStack);
    return std::pair{std::move(c), VertexConstraints{.From = e.From, .To = e.To}};
  }
  return Fail(WithStack(newCorvaneError(404, 0, "not found")));
}

Result<bool> graph::EdgeCollectionExists(const Context& ctx, const std::string& name) {
  const graphDefinition now = CS_TRY(read(ctx), WithStack);
  return std::ranges::any_of(now.EdgeDefinitions, [&](const EdgeDefinition& e) { return e.Collection == name; });
}

Result<std::pair<std::vector<std::shared_ptr<Collection>>, std::vector<VertexConstraints>>> graph::EdgeCollections(
    const Context& ctx) {
  const graphDefinition now = CS_TRY(read(ctx), WithStack);
  std::vector<std::shared_ptr<Collection>> collections;
  std::vector<VertexConstraints> constraints;
  for (const EdgeDefinition& e : now.EdgeDefinitions) {
    collections.push_back(CS_TRY(newEdgeCollection(e.Collection, shared_from_this()), WithStack));
    constraints.push_back({.From = e.From, .To = e.To});
  }
  return std::pair{std::move(collections), std::move(constraints)};
}

namespace {

corvanesync::Status sendEdgeDefinition(Connection& conn, const Context& ctx, std::string_view method,
                                       const std::string& path, const EdgeDefinition& body) {
  CS_CHECK(sendREST(conn, ctx,
                    {.method = method,
                     .path = path,
                     .accepted = {201, 202},
                     .prepare = [&](Request& req) { return req.SetBody(body); }}),
           WithStack);
  return Ok();
}

}  // namespace

Result<std::shared_ptr<Collection>> graph::CreateEdgeCollection(const Context& ctx, const std::string& collection,
                                                                const VertexConstraints& constraints) {
  return CreateEdgeCollectionWithOptions(ctx, collection, constraints, {});
}

Result<std::shared_ptr<Collection>> graph::CreateEdgeCollectionWithOptions(const Context& ctx,
                                                                           const std::string& collection,
                                                                           const VertexConstraints& constraints,
                                                                           const CreateEdgeCollectionOptions& options) {
  const EdgeDefinition body{
      .Collection = collection, .To = constraints.To, .From = constraints.From, .Options = options};
  CS_CHECK(sendEdgeDefinition(*conn_, ctx, "POST", relPath() + "/edge", body), WithStack);
  return newEdgeCollection(collection, shared_from_this());
}

corvanesync::Status graph::SetVertexConstraints(const Context& ctx, const std::string& collection,
                                                const VertexConstraints& constraints) {
  const std::string path = joinPath({relPath(), "edge", CS_TRY(nameSegment(collection, "collection"), WithStack)});
  const EdgeDefinition body{.Collection = collection, .To = constraints.To, .From = constraints.From, .Options = {}};
  return sendEdgeDefinition(*conn_, ctx, "PUT", path, body);
}

Result<std::shared_ptr<Collection>> graph::VertexCollection(const Context& ctx, const std::string& name) {
  const auto names = CS_TRY(vertexNames(ctx), WithStack);
  if (std::ranges::find(names, name) == names.end()) return Fail(WithStack(newCorvaneError(404, 0, "not found")));
  return newVertexCollection(name, shared_from_this());
}

Result<bool> graph::VertexCollectionExists(const Context& ctx, const std::string& name) {
  const auto names = CS_TRY(vertexNames(ctx), WithStack);
  return std::ranges::find(names, name) != names.end();
}

Result<std::vector<std::shared_ptr<Collection>>> graph::VertexCollections(const Context& ctx) {
  const auto names = CS_TRY(vertexNames(ctx), WithStack);
  std::vector<std::shared_ptr<Collection>> out;
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(CS_TRY(newVertexCollection(name, shared_from_this()), WithStack));
  return out;
}

namespace {

Result<bool> postVertexCollection(Connection& conn, const Context& ctx, const std::string& path,
                                  const createVertexCollectionRequest& body) {
  CS_CHECK(sendREST(conn, ctx,
                    {.method = "POST",
                     .path = path,
                     .accepted = {201, 202},
                     .prepare = [&](Request& req) { return req.SetBody(body); }}),
           WithStack);
  return true;
}

}  // namespace

Result<std::shared_ptr<Collection>> graph::CreateVertexCollection(const Context& ctx, const std::string& collection) {
  CS_CHECK(postVertexCollection(*conn_, ctx, relPath() + "/vertex", {.Collection = collection}), WithStack);
  return newVertexCollection(collection, shared_from_this());
}

Result<std::shared_ptr<Collection>> graph::CreateVertexCollectionWithOptions(
    const Context& ctx, const std::string& collection, const CreateVertexCollectionOptions& options) {
  CS_CHECK(postVertexCollection(*conn_, ctx, relPath() + "/vertex", {.Collection = collection, .Options = options}),
           WithStack);
  return newVertexCollection(collection, shared_from_this());
}

}  // namespace corvanesync::driver
