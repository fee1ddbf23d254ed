/*
 * Stores search views as JSON objects per database and serves them over the view routes. A
 * request's body is parsed in the route, the store checks and changes the view under one mutex,
 * and the route wraps the answer in an envelope or passes the error on. The store hands out
 * copies, so routes work on them without the lock. Four identity keys belong to the store: Create
 * sets or checks them, later changes carry them over, and the short answers consist of just them.
 * The analyzer query walks the links of the stored views on each call, so there is no index to
 * keep in step.
 */
#include "fakecluster/views.h"

#include <cctype>

#include "fakecluster/analyzers.h"
#include "fakecluster/json_route.h"
#include "fakecluster/routes.h"
#include "fakecluster/state.h"

namespace corvanesync::fakecluster {
namespace {

using httpserver::Params;
using httpserver::Request;
using httpserver::ResponseWriter;
using Json = nlohmann::json;

// Each stored view has these four: Create demands a valid name and type and adds the ids. Summary
// and SetProperties read them with at(), which throws on a missing key.
constexpr const char* kIdentityKeys[] = {"name", "type", "id", "globallyUniqueId"};

ApiError ViewNotFound(const std::string& name) { return {404, kErrViewNotFound, "view not found: " + name}; }

Json Summary(const Json& view) {
  Json out = Json::object();
  for (const char* key : kIdentityKeys) out[key] = view.at(key);
  return out;
}

// Searches a link element depth first: its own "analyzers" list, then each entry under "fields"
// and "nested", which has the same shape as the link itself. Names in the list are expanded with
// FullName before the comparison, so `analyzer` must be a full name. Elements of another JSON type
// count as no match.
bool LinkNamesAnalyzer(const Json& element, const std::string& db, const std::string& analyzer) {
  if (!element.is_object()) return false;
  if (auto it = element.find("analyzers"); it != element.end() && it->is_array()) {
    for (const Json& a : *it) {
      if (a.is_string() && AnalyzerStore::FullName(db, a.get<std::string>()) == analyzer) return true;
    }
  }
  for (const char* nested : {"fields", "nested"}) {
    if (auto it = element.find(nested); it != element.end() && it->is_object()) {
      for (const auto& [field, props] : it->items()) {
        if (LinkNamesAnalyzer(props, db, analyzer)) return true;
      }
    }
  }
  return false;
}

}  // namespace

bool IsValidSearchName(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  // The cast matters: isalpha and isalnum are undefined for negative values, which a plain char
  // can hold for bytes above 127.
  if (!std::isalpha(static_cast<unsigned char>(name[0])) && name[0] != '_') return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

// Goes through operator[], so a lookup in an unknown database leaves an empty map behind; the
// const readers use find instead. The iterator is good only while the caller keeps mu_ and the
// view is not erased.
ApiResult<ViewStore::Views::iterator> ViewStore::Find(const std::string& db, const std::string& name) {
  Views& views = views_[db];
  auto it = views.find(name);
  if (it == views.end()) return std::unexpected(ViewNotFound(name));
  return it;
}

ApiResult<Json> ViewStore::Create(const std::string& db, Json body) {
  if (!body.is_object()) return ApiFail(400, kErrHttpBadParameter, "expecting a JSON object");
  const std::string name = body.value("name", "");
  const std::string type = body.value("type", "");
  if (!IsValidSearchName(name)) return ApiFail(400, kErrIllegalName, "illegal name: '" + name + "'");
  if (type != "corvanesearch" && type != "search-alias") {
    return ApiFail(400, kErrViewTypeInvalid, "invalid view type: '" + type + "'");
  }
  std::lock_guard lock(mu_);
  Views& views = views_[db];
  if (views.contains(name)) return ApiFail(409, kErrDuplicateName, "duplicate name: " + name);
  const std::string id = std::to_string(next_id_++);
  // Written after the checks and over anything the body brought along, so a client cannot choose
  // its ids. The first view gets "20000" and "h20000"; the counter runs across databases, and a
  // refused request uses up no number.
  body["id"] = id;
  body["globallyUniqueId"] = "h" + id;
  return views.emplace(name, std::move(body)).first->second;
}

ApiResult<Json> ViewStore::Get(const std::string& db, const std::string& name) const {
  std::lock_guard lock(mu_);
  auto d = views_.find(db);
  if (d == views_.end() || !d->second.contains(name)) return std::unexpected(ViewNotFound(name));
  return d->second.at(name);
}

std::vector<Json> ViewStore::List(const std::string& db) const {
  std::lock_guard lock(mu_);
  std::vector<Json> out;
  if (auto d = views_.find(db); d != views_.end()) {
    for (const auto& [name, view] : d->second) out.push_back(Summary(view));
  }
  return out;
}

ApiResult<Json> ViewStore::Rename(const std::string& db, const std::string& name, const std::string& new_name) {
  if (!IsValidSearchName(new_name)) return ApiFail(400, kErrIllegalName, "illegal name: '" + new_name + "'");
  std::lock_guard lock(mu_);
  auto it = Find(db, name);
  if (!it) return std::unexpected(it.error());
  Views& views = views_[db];
  // Renaming a view to its own name ends here too, as a duplicate.
  if (views.contains(new_name)) return ApiFail(409, kErrDuplicateName, "duplicate name: " + new_name);
  // The map key cannot be changed in place, so the object is moved out before its entry is erased
  // and goes in again under the new name. The "name" inside must change with the key, or Summary
  // would go on giving the old one. The ids stay.
  Json view = std::move((*it)->second);
  views.erase(*it);
  view["name"] = new_name;
  return views.emplace(new_name, std::move(view)).first->second;
}

ApiResult<Json> ViewStore::SetProperties(const std::string& db, const std::string& name, Json props) {
  if (!props.is_object()) return ApiFail(400, kErrHttpBadParameter, "expecting a JSON object");
  std::lock_guard lock(mu_);
  auto it = Find(db, name);
  if (!it) return std::unexpected(it.error());
  Json& view = (*it)->second;
  // Overwrites identity keys the caller sent, so a body with another "name" or "type" changes
  // neither. Properties missing from `props` are gone afterwards, as the object is replaced and
  // not merged.
  for (const char* key : kIdentityKeys) props[key] = view.at(key);
  view = std::move(props);
  return view;
}

ApiResult<void> ViewStore::Remove(const std::string& db, const std::string& name, bool is_system) {
  std::lock_guard lock(mu_);
  // The lookup comes first, so a missing view is a 404 even when its name starts with "_" and
  // isSystem was not given.
  auto it = Find(db, name);
  if (!it) return std::unexpected(it.error());
  if (name.starts_with('_') && !is_system) return ApiFail(403, kErrForbidden, "cannot drop system view " + name);
  views_[db].erase(*it);
  return {};
}

bool ViewStore::UsesAnalyzer(const std::string& db, const std::string& analyzer) const {
  std::lock_guard lock(mu_);
  auto d = views_.find(db);
  if (d == views_.end()) return false;
  for (const auto& [name, view] : d->second) {
    auto links = view.find("links");
    // Views without a "links" object, such as an alias given none, cannot name an analyzer here
    // and are passed over.
    if (links == view.end() || !links->is_object()) continue;
    for (const auto& [collection, link] : links->items()) {
      if (LinkNamesAnalyzer(link, db, analyzer)) return true;
    }
  }
  return false;
}

// The handlers capture `state` by reference, so it must outlive the endpoint's router.
void InstallViewRoutes(State& state, Endpoint& endpoint) {
  httpserver::Router& r = endpoint.router();
  Route(r, "GET", "/_api/view",
        DatabaseRoute(
            state, [&state](const Context&, const std::string& db, const Request&, const Params&) -> ApiResult<Json> {
              return WithEnvelope(Json{{"result", state.views.List(db)}});
            }));
  Route(
      r, "POST", "/_api/view",
      DatabaseRoute(
          state, [&state](const Context&, const std::string& db, const Request& req, const Params&) -> ApiResult<Json> {
            auto body = ParseBody(req);
            if (!body) return std::unexpected(body.error());
            auto view = state.views.Create(db, std::move(*body));
            if (!view) return view;
            return WithEnvelope(std::move(*view), 201);
          }));
  Route(r, "GET", "/_api/view/:name",
        DatabaseRoute(
            state, [&state](const Context&, const std::string& db, const Request&, const Params& p) -> ApiResult<Json> {
              // Answers with the identity keys alone; the properties route below gives the whole
              // object.
              auto view = state.views.Get(db, p.Get("name"));
              if (!view) return view;
              return WithEnvelope(Summary(*view));
            }));
  Route(r, "GET", "/_api/view/:name/properties",
        DatabaseRoute(
            state, [&state](const Context&, const std::string& db, const Request&, const Params& p) -> ApiResult<Json> {
              auto view = state.views.Get(db, p.Get("name"));
              if (!view) return view;
              return WithEnvelope(std::move(*view));
            }));
  Route(r, "PUT", "/_api/view/:name/properties",
        DatabaseRoute(
            state,
            [&state](const Context&, const std::string& db, const Request& req, const Params& p) -> ApiResult<Json> {
              auto body = ParseBody(req);
              if (!body) return std::unexpected(body.error());
              auto view = state.views.SetProperties(db, p.Get("name"), std::move(*body));
              if (!view) return view;
              return WithEnvelope(std::move(*view));
            }));
  Route(r, "PUT", "/_api/view/:name/rename",
        DatabaseRoute(
            state,
            [&state](const Context&, const std::string& db, const Request& req, const Params& p) -> ApiResult<Json> {
              auto body = ParseBody(req);
              if (!body) return std::unexpected(body.error());
              // The object check must come first, since indexing an array or a string by key
              // throws. On an object without "name" the index adds a null, which then fails
              // is_string and gives the 400.
              if (!body->is_object() || !(*body)["name"].is_string()) {
                return ApiFail(400, kErrHttpBadParameter, "expecting {\"name\": <new name>}");
              }
              auto view = state.views.Rename(db, p.Get("name"), (*body)["name"].get<std::string>());
              if (!view) return view;
              return WithEnvelope(Summary(*view));
            }));
  Route(r, "DELETE", "/_api/view/:name",
        DatabaseRoute(
            state,
            [&state](const Context&, const std::string& db, const Request& req, const Params& p) -> ApiResult<Json> {
              // Only the exact value "true" allows a system view to be dropped; "1" or "TRUE" do
              // not.
              if (auto st = state.views.Remove(db, p.Get("name"), req.Query("isSystem") == "true"); !st) {
                return std::unexpected(st.error());
              }
              return WithEnvelope(Json{{"result", true}});
            }));
}

}  // namespace corvanesync::fakecluster
