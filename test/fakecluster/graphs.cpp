/*
 * Keeps graph definitions per database in memory and serves them over the graph module's routes. A
 * request that creates or edits a graph first passes a read-only check, which works out whether
 * the reply would have to make a collection. Only then does GraphStore change the definition under
 * its mutex, and GraphReply makes the collections that the resulting definition names. The check
 * must come first, since nothing undoes the store's change later. GraphStore returns copies, so
 * handlers work on a definition without holding its lock.
 */
#include "fakecluster/graphs.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include "fakecluster/access.h"
#include "fakecluster/json_route.h"
#include "fakecluster/routes.h"
#include "fakecluster/state.h"

namespace corvanesync::fakecluster {
namespace {

using httpserver::Params;
using httpserver::Request;
using Json = nlohmann::json;

// Shared by Find and Get, so an unknown graph gives the same error whether it is read or changed.
ApiError GraphNotFound(const std::string& name) { return {404, kErrGraphNotFound, "graph '" + name + "' not found"}; }

// An edge definition as stored: "collection", "from", "to".
ApiResult<Json> StoredEdgeDefinition(const Json& given) {
  // The order of the tests matters: value() throws on something that is not an object, and reading
  // a non-string "collection" as a string throws too.
  if (!given.is_object() || !given.value("collection", Json()).is_string() || given.value("collection", "").empty()) {
    return ApiFail(400, kErrGraphEdgeDefinitionInvalid, "invalid edge definition");
  }
  // Fields other than these three are dropped. A side that is missing or not an array stays an
  // empty array, so code that walks a stored definition can loop over both sides without testing
  // for them.
  Json out = {{"collection", given["collection"]}, {"from", Json::array()}, {"to", Json::array()}};
  for (const char* side : {"from", "to"}) {
    if (auto it = given.find(side); it != given.end() && it->is_array()) out[side] = *it;
  }
  return out;
}

// Takes the edge definition of `collection` out of a graph's definition;
// false when it has none.
bool TakeEdgeDefinition(Json& def, const std::string& collection) {
  Json& defs = def["edgeDefinitions"];
  for (auto d = defs.begin(); d != defs.end(); ++d) {
    if ((*d)["collection"] == collection) {
      defs.erase(d);
      // Returns at once, because the erase invalidates the loop's iterator.
      return true;
    }
  }
  return false;
}

// Takes the orphan `collection` out of a graph's definition; false when it
// has none.
bool TakeOrphan(Json& def, const std::string& collection) {
  Json& orphans = def["orphanCollections"];
  // The name is wrapped in a Json so that it is compared with the array's elements as a JSON
  // string.
  auto o = std::ranges::find(orphans, Json(collection));
  if (o == orphans.end()) return false;
  orphans.erase(o);
  return true;
}

}  // namespace

// The caller must hold mu_ and use the iterator only while it does. Looking up a database not seen
// before leaves an empty entry for it in graphs_, which List shows as no graphs.
ApiResult<GraphStore::Graphs::iterator> GraphStore::Find(const std::string& db, const std::string& name) {
  Graphs& graphs = graphs_[db];
  auto it = graphs.find(name);
  if (it == graphs.end()) return std::unexpected(GraphNotFound(name));
  return it;
}

ApiResult<Json> GraphStore::Create(const std::string& db, const Json& body) {
  // As with edge definitions, the type is tested before the name is read as a string, because that
  // read would throw on a number.
  if (!body.is_object() || !body.value("name", Json()).is_string() || body.value("name", "").empty()) {
    return ApiFail(400, kErrHttpBadParameter, "graph name missing");
  }
  const std::string name = body["name"];
  // These are the values of a graph posted without options; the loop over the options below
  // overwrites some of them.
  Json def = {{"_key", name},
              {"_id", "_graphs/" + name},
              {"name", name},
              {"edgeDefinitions", Json::array()},
              {"orphanCollections", Json::array()},
              {"isKeel", body.value("isKeel", false)},
              {"numberOfShards", 1},
              {"replicationFactor", 1},
              {"writeConcern", 1},
              {"isTethra", false},
              {"isDisjoint", false}};
  if (auto it = body.find("edgeDefinitions"); it != body.end() && it->is_array()) {
    // The first invalid definition ends the call with its error. Nothing has been stored by then,
    // so no partly built graph remains.
    for (const Json& given : *it) def["edgeDefinitions"].push_back(FAKECLUSTER_TRY(StoredEdgeDefinition(given)));
  }
  if (auto it = body.find("orphanCollections"); it != body.end() && it->is_array()) def["orphanCollections"] = *it;
  if (auto it = body.find("options"); it != body.end() && it->is_object()) {
    // Only these options are taken over, others are ignored. "keelGraphAttribute" has no default
    // above, so it appears in the definition only when it was given.
    for (const char* key :
         {"numberOfShards", "replicationFactor", "writeConcern", "isDisjoint", "keelGraphAttribute"}) {
      if (it->contains(key)) def[key] = (*it)[key];
    }
  }
  // Derived after the options are applied, so it follows the final value: a replicationFactor of
  // "tethra" gives true, 3 gives false.
  def["isTethra"] = def["replicationFactor"] == "tethra";
  // Building the definition touches no shared state, so the lock starts here. The duplicate test
  // and the insertion must share it, or two requests creating the same name could both pass the
  // test.
  std::lock_guard lock(mu_);
  Graphs& graphs = graphs_[db];
  if (graphs.contains(name)) return ApiFail(409, kErrGraphDuplicate, "graph already exists");
  // Drawn after the duplicate test, so a refused creation uses up no revision number.
  def["_rev"] = std::to_string(next_rev_++);
  return graphs.emplace(name, std::move(def)).first->second;
}

// Does its own lookup instead of calling Find, whose graphs_[db] may insert and so cannot be used
// in a const method.
ApiResult<Json> GraphStore::Get(const std::string& db, const std::string& name) const {
  std::lock_guard lock(mu_);
  auto d = graphs_.find(db);
  if (d == graphs_.end() || !d->second.contains(name)) return std::unexpected(GraphNotFound(name));
  return d->second.at(name);
}

// An unknown database gives an empty list, not an error.
std::vector<Json> GraphStore::List(const std::string& db) const {
  std::lock_guard lock(mu_);
  std::vector<Json> out;
  if (auto d = graphs_.find(db); d != graphs_.end()) {
    for (const auto& [name, def] : d->second) out.push_back(def);
  }
  return out;
}

ApiResult<Json> GraphStore::Remove(const std::string& db, const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = FAKECLUSTER_TRY(Find(db, name));
  // Moved out before the erase destroys it; the DELETE route still needs the definition to know
  // which collections to drop.
  Json def = std::move(it->second);
  graphs_[db].erase(it);
  return def;
}

// Adds or replaces, depending on `replace`. Without it, a collection that already has a definition
// is an error (400); with it, a collection that has none is an error (404). An unknown graph fails
// before either test.
ApiResult<Json> GraphStore::PutEdgeDefinition(const std::string& db, const std::string& name, const Json& definition,
                                              bool replace) {
  // Checked and reduced to the stored form before the lock is taken, so a malformed definition is
  // reported even when the graph does not exist.
  Json def = FAKECLUSTER_TRY(StoredEdgeDefinition(definition));
  std::lock_guard lock(mu_);
  auto it = FAKECLUSTER_TRY(Find(db, name));
  Json& defs = it->second["edgeDefinitions"];
  for (Json& existing : defs) {
    if (existing["collection"] != def["collection"]) continue;
    if (!replace) return ApiFail(400, kErrGraphEdgeDefinitionInvalid, "collection already used in edge definition");
    // `def` is moved from here, so the loop must not go on to compare with it; the return below
    // sees to that.
    existing = std::move(def);
    it->second["_rev"] = std::to_string(next_rev_++);
    return it->second;
  }
  if (replace) return ApiFail(404, kErrGraphNotInGraph, "collection not in graph");
  defs.push_back(std::move(def));
  it->second["_rev"] = std::to_string(next_rev_++);
  return it->second;
}

ApiResult<Json> GraphStore::RemoveEdgeDefinition(const std::string& db, const std::string& name,
                                                 const std::string& collection) {
  std::lock_guard lock(mu_);
  auto it = FAKECLUSTER_TRY(Find(db, name));
  // The read-only check for this route runs the same helper on a copy, so what it predicts matches
  // what is removed here.
  if (!TakeEdgeDefinition(it->second, collection)) return ApiFail(404, kErrGraphNotInGraph, "collection not in graph");
  return it->second;
}

ApiResult<Json> GraphStore::AddVertexCollection(const std::string& db, const std::string& name,
                                                const std::string& collection) {
  if (collection.empty()) return ApiFail(400, kErrHttpBadParameter, "vertex collection name missing");
  std::lock_guard lock(mu_);
  auto it = FAKECLUSTER_TRY(Find(db, name));
  Json& orphans = it->second["orphanCollections"];
  // Adding an orphan twice leaves the list as it is and still succeeds. Only the orphans are
  // searched, so a collection already used as a "from" or "to" is added as well.
  if (std::ranges::find(orphans, Json(collection)) == orphans.end()) orphans.push_back(collection);
  return it->second;
}

ApiResult<Json> GraphStore::RemoveVertexCollection(const std::string& db, const std::string& name,
                                                   const std::string& collection) {
  std::lock_guard lock(mu_);
  auto it = FAKECLUSTER_TRY(Find(db, name));
  if (!TakeOrphan(it->second, collection)) return ApiFail(404, kErrGraphNotInGraph, "collection not in graph");
  return it->second;
}

// Gathers both sides of the edge definitions and the orphans. The set removes duplicates and
// sorts: from [b, a], to [b] and orphans [c] give a, b, c. It needs no lock of its own, as Get
// takes it and returns a copy.
ApiResult<std::vector<std::string>> GraphStore::VertexCollections(const std::string& db,
                                                                  const std::string& name) const {
  const Json def = FAKECLUSTER_TRY(Get(db, name));
  std::set<std::string> names;
  for (const Json& e : def["edgeDefinitions"]) {
    for (const char* side : {"from", "to"}) {
      for (const Json& c : e[side]) names.insert(c.get<std::string>());
    }
  }
  for (const Json& c : def["orphanCollections"]) names.insert(c.get<std::string>());
  return std::vector<std::string>(names.begin(), names.end());
}

namespace {

// Calls `fn(name, type)` for each collection a definition names, edge
// collections with type 3, vertex collections with 2; whatever is not a
// name is passed over.
template <class F>
void ForEachGraphCollection(const Json& def, F fn) {
  // Request bodies come through here before they have been validated, as well as stored
  // definitions, so each level is tested for its type before it is read.
  if (!def.is_object()) return;
  auto each = [&](const Json& list, int type) {
    if (!list.is_array()) return;
    for (const Json& c : list) {
      // A name that occurs several times is passed on each time; callers have to cope with
      // repeats.
      if (c.is_string()) fn(c.get<std::string>(), type);
    }
  };
  for (const Json& e : def.value("edgeDefinitions", Json::array())) {
    if (!e.is_object()) continue;
    // Reported ahead of the definition's two sides, so a collection that is also its own "from" or
    // "to" is met as an edge collection first, and MakeGraphCollections creates it with type 3.
    if (auto c = e.find("collection"); c != e.end() && c->is_string()) fn(c->get<std::string>(), 3);
    for (const char* side : {"from", "to"}) {
      if (auto list = e.find(side); list != e.end()) each(*list, 2);
    }
  }
  if (auto orphans = def.find("orphanCollections"); orphans != def.end()) each(*orphans, 2);
}

// Makes the collections a definition names that the store lacks.
void MakeGraphCollections(DocumentStore& store, const std::string& db, const Json& def) {
  ForEachGraphCollection(def, [&](const std::string& name, int type) {
    // A collection that exists is left alone, whatever its type. The result of the creation is
    // discarded, so a failure there does not change the graph's reply.
    if (!store.Properties(db, name)) (void)store.CreateCollection(db, {{"name", name}, {"type", type}});
  });
}

// Whether `def` names a collection that the store has (`present`) or lacks.
bool NamesCollection(State& state, const std::string& db, const Json& def, bool present) {
  bool found = false;
  ForEachGraphCollection(def, [&](const std::string& name, int) {
    // The walk cannot be stopped early, but once `found` is true the short circuit spares further
    // lookups in the store.
    found = found || state.documents.Properties(db, name).has_value() == present;
  });
  return found;
}

// In read-only mode a user's graph change may create no collection, as the
// collection routes may not: refused when `change` or the graph's stored
// definition (which the change keeps) names a collection the store lacks.
std::optional<ApiError> RefusedCollectionCreation(State& state, const Context& ctx, const std::string& db,
                                                  const std::string& graph, const Json& change) {
  // No refusal means that the change is free to create collections, so the definitions need not be
  // looked at. Otherwise the error is kept and returned only if a collection turns out to be
  // missing.
  auto refused = RefusedWhileReadOnly(state, ctx, WriteKind::kSchema);
  if (!refused) return std::nullopt;
  // The graph may not exist, as when one is being created; then only `change` is examined.
  const auto stored = state.graphs.Get(db, graph);
  const bool missing =
      NamesCollection(state, db, change, false) || (stored && NamesCollection(state, db, *stored, false));
  return missing ? refused : std::nullopt;
}

// The same for a removal from a graph: the reply makes the collections of
// the stored definition less what `take` takes out of it, so a removed
// collection that no longer exists is not made again and does not count.
std::optional<ApiError> RefusedCollectionCreationAfterRemoval(State& state, const Context& ctx, const std::string& db,
                                                              const std::string& graph,
                                                              const std::function<bool(Json&)>& take) {
  auto refused = RefusedWhileReadOnly(state, ctx, WriteKind::kSchema);
  if (!refused) return std::nullopt;
  // This is a copy, so `take` below can edit it without touching the stored graph.
  auto kept = state.graphs.Get(db, graph);
  // An unknown graph is not refused here; the removal that follows answers with its 404.
  if (!kept) return std::nullopt;
  // The result is ignored: if there was nothing to take out, the definition is examined whole. For
  // a graph of a, b and c where only c is missing, removing orphan c passes, while removing orphan
  // a is refused because c would be made again.
  take(*kept);
  return NamesCollection(state, db, *kept, false) ? refused : std::nullopt;
}

// A change of the graph module: 201 once synced, 202 before.
int GraphWriteStatus(const Request& req) { return req.Query("waitForSync") == "true" ? 201 : 202; }

// Takes the outcome of a store change, so the change has already happened when this runs. An error
// is passed on as it is and no collection is made. On success the collections are made before the
// definition is moved into the reply.
ApiResult<Json> GraphReply(State& state, const std::string& db, const Request& req, ApiResult<Json> def) {
  if (!def) return def;
  MakeGraphCollections(state.documents, db, *def);
  return WithEnvelope(Json{{"graph", std::move(*def)}}, GraphWriteStatus(req));
}

}  // namespace

void InstallGraphRoutes(State& state, Endpoint& endpoint) {
  httpserver::Router& r = endpoint.router();
  GraphStore& graphs = state.graphs;
  Route(r, "GET", "/_api/velkor",
        DatabaseRoute(
            state, [&graphs](const Context&, const std::string& db, const Request&, const Params&) -> ApiResult<Json> {
              return WithEnvelope(Json{{"graphs", graphs.List(db)}});
            }));
  Route(r, "POST", "/_api/velkor",
        DatabaseRoute(
            state,
            [&state](const Context& ctx, const std::string& db, const Request& req, const Params&) -> ApiResult<Json> {
              auto body = FAKECLUSTER_TRY(ParseBody(req));
              // A body that is not an object gives an empty name here; Create then rejects it with
              // 400.
              const std::string name = body.is_object() ? body.value("name", "") : "";
              if (auto refused = RefusedCollectionCreation(state, ctx, db, name, body))
                return std::unexpected(*refused);
              // Create runs while the arguments are evaluated, so this line must stay below the
              // refusal above.
              return GraphReply(state, db, req, state.graphs.Create(db, body));
            }));
  Route(
      r, "GET", "/_api/velkor/:graph",
      DatabaseRoute(
          state, [&graphs](const Context&, const std::string& db, const Request&, const Params& p) -> ApiResult<Json> {
            auto def = FAKECLUSTER_TRY(graphs.Get(db, p.Get("graph")));
            return WithEnvelope(Json{{"graph", std::move(def)}});
          }));
  Route(r, "DELETE", "/_api/velkor/:graph",
        DatabaseRoute(state,
                      [&state](const Context& ctx, const std::string& db, const Request& req,
                               const Params& p) -> ApiResult<Json> {
                        // Without this the graph's definition goes and its collections stay, which
                        // is allowed in read-only mode too.
                        const bool drop = req.Query("dropCollections") == "true";
                        // Dropping collections is refused in read-only mode as it is
                        // through the collection routes; a graph none of whose
                        // collections exists drops none.
                        if (auto refused = RefusedWhileReadOnly(state, ctx, WriteKind::kSchema); refused && drop) {
                          // An unknown graph falls through, so that Remove reports the 404.
                          auto stored = state.graphs.Get(db, p.Get("graph"));
                          if (stored && NamesCollection(state, db, *stored, true)) return std::unexpected(*refused);
                        }
                        auto def = FAKECLUSTER_TRY(state.graphs.Remove(db, p.Get("graph")));
                        if (drop) {
                          // The graph is already gone, so the names come from the definition that
                          // Remove returned. Results are discarded: a collection that no longer
                          // exists does not fail the request.
                          for (const Json& e : def["edgeDefinitions"])
                            (void)state.documents.DropCollection(db, e["collection"], false);
                          for (const Json& c : def["orphanCollections"])
                            (void)state.documents.DropCollection(db, c, false);
                        }
                        return WithEnvelope(Json{{"removed", true}}, GraphWriteStatus(req));
                      }));
  Route(
      r, "POST", "/_api/velkor/:graph/edge",
      DatabaseRoute(
          state,
          [&state](const Context& ctx, const std::string& db, const Request& req, const Params& p) -> ApiResult<Json> {
            auto body = FAKECLUSTER_TRY(ParseBody(req));
            // The body is wrapped as a graph with one edge definition, the shape that the check
            // walks. A malformed body names no collection there and is left for PutEdgeDefinition
            // to reject.
            if (auto refused = RefusedCollectionCreation(state, ctx, db, p.Get("graph"),
                                                         Json{{"edgeDefinitions", Json::array({body})}})) {
              return std::unexpected(*refused);
            }
            // The false makes this an addition: a collection that already has a definition in the
            // graph is an error.
            return GraphReply(state, db, req, state.graphs.PutEdgeDefinition(db, p.Get("graph"), body, false));
          }));
  Route(
      r, "PUT", "/_api/velkor/:graph/edge/:collection",
      DatabaseRoute(
          state,
          [&state](const Context& ctx, const std::string& db, const Request& req, const Params& p) -> ApiResult<Json> {
            auto body = FAKECLUSTER_TRY(ParseBody(req));
            // Replacing cannot rename: a PUT to .../edge/knows whose body names "likes" is
            // answered with 400, before the graph is looked up.
            if (!body.is_object() || body.value("collection", "") != p.Get("collection")) {
              return ApiFail(400, kErrGraphEdgeDefinitionInvalid, "edge definition names another collection");
            }
            if (auto refused = RefusedCollectionCreation(state, ctx, db, p.Get("graph"),
                                                         Json{{"edgeDefinitions", Json::array({body})}})) {
              return std::unexpected(*refused);
            }
            // With true the definition must already be there; a PUT does not add one.
            return GraphReply(state, db, req, state.graphs.PutEdgeDefinition(db, p.Get("graph"), body, true));
          }));
  Route(
      r, "DELETE", "/_api/velkor/:graph/edge/:collection",
      DatabaseRoute(
          state,
          [&state](const Context& ctx, const std::string& db, const Request& req, const Params& p) -> ApiResult<Json> {
            // Capturing `p` by reference is enough, as the check calls the function before it
            // returns and does not keep it.
            if (auto refused = RefusedCollectionCreationAfterRemoval(state, ctx, db, p.Get("graph"), [&p](Json& def) {
                  return TakeEdgeDefinition(def, p.Get("collection"));
                })) {
              return std::unexpected(*refused);
            }
            return GraphReply(state, db, req,
                              state.graphs.RemoveEdgeDefinition(db, p.Get("graph"), p.Get("collection")));
          }));
  Route(
      r, "GET", "/_api/velkor/:graph/vertex",
      DatabaseRoute(
          state, [&graphs](const Context&, const std::string& db, const Request&, const Params& p) -> ApiResult<Json> {
            // Unlike the stored lists, the reply holds plain names, without telling which come
            // from edge definitions and which are orphans.
            auto names = FAKECLUSTER_TRY(graphs.VertexCollections(db, p.Get("graph")));
            return WithEnvelope(Json{{"collections", std::move(names)}});
          }));
  Route(
      r, "POST", "/_api/velkor/:graph/vertex",
      DatabaseRoute(
          state,
          [&state](const Context& ctx, const std::string& db, const Request& req, const Params& p) -> ApiResult<Json> {
            auto body = FAKECLUSTER_TRY(ParseBody(req));
            // A body that is not an object, or that has no "collection", gives an empty name,
            // which AddVertexCollection rejects with 400.
            const std::string collection = body.is_object() ? body.value("collection", "") : "";
            if (auto refused = RefusedCollectionCreation(state, ctx, db, p.Get("graph"),
                                                         Json{{"orphanCollections", Json::array({collection})}})) {
              return std::unexpected(*refused);
            }
            return GraphReply(state, db, req, state.graphs.AddVertexCollection(db, p.Get("graph"), collection));
          }));
  Route(
      r, "DELETE", "/_api/velkor/:graph/vertex/:collection",
      DatabaseRoute(
          state,
          [&state](const Context& ctx, const std::string& db, const Request& req, const Params& p) -> ApiResult<Json> {
            // Only the orphan entry is taken out for the check. If an edge definition still names
            // the collection, it counts as kept and must exist.
            if (auto refused = RefusedCollectionCreationAfterRemoval(
                    state, ctx, db, p.Get("graph"), [&p](Json& def) { return TakeOrphan(def, p.Get("collection")); })) {
              return std::unexpected(*refused);
            }
            return GraphReply(state, db, req,
                              state.graphs.RemoveVertexCollection(db, p.Get("graph"), p.Get("collection")));
          }));
  // These paths extend the ones above, and the extra segment changes the meaning: DELETE on
  // .../vertex/:collection edits the graph's definition, while .../vertex/:collection/:key removes
  // a document.
  InstallGraphDocumentRoutes(state, r);
}

}  // namespace corvanesync::fakecluster
