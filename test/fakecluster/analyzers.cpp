/*
 * Keeps analyzer definitions per database in one map and serves them over HTTP. Names are first
 * brought to their full form, which is the map's key, and definitions to a normal form, so that
 * creating the same analyzer twice is recognised as a repeat and not a collision. The store's
 * mutex guards the map, and results are copies, usable after the lock is released. Only the delete
 * route looks beyond this store: it asks the views whether the analyzer is in use.
 */
#include "fakecluster/analyzers.h"

#include "fakecluster/document_store.h"
#include "fakecluster/json_route.h"
#include "fakecluster/routes.h"
#include "fakecluster/state.h"
#include "fakecluster/views.h"

namespace corvanesync::fakecluster {
namespace {

using httpserver::Params;
using httpserver::Request;
using Json = nlohmann::json;

ApiError AnalyzerNotFound(const std::string& name) {
  return {404, kErrAnalyzerNotFound, "analyzer not found: " + name};
}

// The definition as stored and answered: every key present.
Json Normalized(const std::string& full_name, const Json& given) {
  // Sorted so that order makes no difference when definitions are compared:
  // ["position","frequency"] and ["frequency","position"] are stored alike. Left-out properties
  // likewise equal an empty object. Features that are not an array are kept as given.
  Json features = given.value("features", Json::array());
  if (features.is_array()) std::sort(features.begin(), features.end());
  return Json{{"name", full_name},
              {"type", given.value("type", "")},
              {"properties", given.contains("properties") ? given["properties"] : Json::object()},
              {"features", features}};
}

}  // namespace

// For the database "shop", "text" and "shop::text" both give "shop::text", while "other::text"
// gives an empty string. The first "::" is the one that separates.
std::string AnalyzerStore::FullName(const std::string& db, const std::string& name) {
  const size_t sep = name.find("::");
  if (sep == std::string::npos) return db + "::" + name;
  return name.substr(0, sep) == db ? name : std::string();
}

ApiResult<AnalyzerStore::Ensured> AnalyzerStore::Ensure(const std::string& db, Json definition) {
  if (!definition.is_object()) return ApiFail(400, kErrHttpBadParameter, "expecting a JSON object");
  const std::string full = FullName(db, definition.value("name", ""));
  // A full name that is not empty begins with the database and "::", so cutting off db.size() + 2
  // characters stays in range. A name from another database goes into the check below as an empty
  // short name.
  const std::string short_name = full.empty() ? std::string() : full.substr(db.size() + 2);
  if (!IsValidSearchName(short_name)) {
    return ApiFail(400, kErrHttpBadParameter, "invalid analyzer name '" + definition.value("name", "") + "'");
  }
  if (definition.value("type", "").empty()) return ApiFail(400, kErrHttpBadParameter, "analyzer type missing");
  Json wanted = Normalized(full, definition);
  std::lock_guard lock(mu_);
  // emplace leaves an existing entry alone and points to it, so one step under the lock either
  // creates or finds. It is given a copy of wanted, which the comparison still needs.
  auto [it, created] = analyzers_.emplace(full, wanted);
  if (!created && it->second != wanted) {
    return ApiFail(409, kErrDuplicateName, "name collision detected for analyzer '" + full + "'");
  }
  return Ensured{.definition = it->second, .created = created};
}

ApiResult<Json> AnalyzerStore::Get(const std::string& db, const std::string& name) const {
  std::lock_guard lock(mu_);
  // A name from another database becomes an empty key. Ensure stores only keys that start with
  // "<database>::", so that lookup ends as not found.
  auto it = analyzers_.find(FullName(db, name));
  if (it == analyzers_.end()) return std::unexpected(AnalyzerNotFound(name));
  return it->second;
}

std::vector<Json> AnalyzerStore::List(const std::string& db) const {
  std::lock_guard lock(mu_);
  std::vector<Json> out;
  // The map is sorted, so the keys of one database lie side by side from the lower bound on. The
  // "::" in the prefix keeps "ab::x" out of the list for "a". The answer comes out ordered by
  // name.
  for (auto it = analyzers_.lower_bound(db + "::"); it != analyzers_.end() && it->first.starts_with(db + "::"); ++it) {
    out.push_back(it->second);
  }
  return out;
}

ApiResult<std::string> AnalyzerStore::Remove(const std::string& db, const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = analyzers_.find(FullName(db, name));
  if (it == analyzers_.end()) return std::unexpected(AnalyzerNotFound(name));
  // Copied before the erase, which destroys the key the iterator refers to.
  std::string full = it->first;
  analyzers_.erase(it);
  return full;
}

void InstallAnalyzerRoutes(State& state, Endpoint& endpoint) {
  httpserver::Router& r = endpoint.router();
  Route(
      r, "POST", "/_api/analyzer",
      DatabaseRoute(
          state, [&state](const Context&, const std::string& db, const Request& req, const Params&) -> ApiResult<Json> {
            auto body = ParseBody(req);
            if (!body) return std::unexpected(body.error());
            auto ensured = state.analyzers.Ensure(db, std::move(*body));
            if (!ensured) return std::unexpected(ensured.error());
            // 201 for a new analyzer, 200 when an equal one was there already.
            return WithEnvelope(std::move(ensured->definition), ensured->created ? 201 : 200);
          }));
  Route(r, "GET", "/_api/analyzer",
        DatabaseRoute(
            state, [&state](const Context&, const std::string& db, const Request&, const Params&) -> ApiResult<Json> {
              return WithEnvelope(Json{{"result", state.analyzers.List(db)}});
            }));
  Route(r, "GET", "/_api/analyzer/:name",
        DatabaseRoute(
            state, [&state](const Context&, const std::string& db, const Request&, const Params& p) -> ApiResult<Json> {
              auto definition = state.analyzers.Get(db, p.Get("name"));
              if (!definition) return definition;
              return WithEnvelope(std::move(*definition));
            }));
  // The body {"force": true} removes an analyzer that views still use.
  Route(r, "DELETE", "/_api/analyzer/:name",
        DatabaseRoute(
            state,
            [&state](const Context&, const std::string& db, const Request& req, const Params& p) -> ApiResult<Json> {
              Json body = Json::object();
              // A DELETE normally has no body; a blank one skips the parser, which leaves force at
              // false.
              if (!utils::TrimSpace(req.body).empty()) {
                auto parsed = ParseBody(req);
                if (!parsed) return std::unexpected(parsed.error());
                body = std::move(*parsed);
              }
              // A body that is valid JSON but no object, such as [], counts as not forced.
              const bool force = body.is_object() && body.value("force", false);
              const std::string full = AnalyzerStore::FullName(db, p.Get("name"));
              // An empty full name means another database's analyzer: the check is skipped and
              // Remove answers not found.
              if (!force && !full.empty() && state.views.UsesAnalyzer(db, full)) {
                return ApiFail(409, kErrConflict, "analyzer in use: " + full);
              }
              auto removed = state.analyzers.Remove(db, p.Get("name"));
              if (!removed) return std::unexpected(removed.error());
              return WithEnvelope(Json{{"name", *removed}});
            }));
}

}  // namespace corvanesync::fakecluster
