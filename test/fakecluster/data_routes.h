// What the collection, document and index routes share: the database
// check, the reply shapes and the query flags.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fakecluster/access.h"
#include "fakecluster/document_store.h"
#include "fakecluster/reply.h"
#include "fakecluster/routes.h"

namespace corvanesync::fakecluster {

// A route on the request's database; a caller without a grant on it is
// answered 403 before the handler runs.
using DataHandler = std::function<void(const std::string& db, const httpserver::Request& req,
                                       httpserver::ResponseWriter& w, const httpserver::Params& p)>;

inline httpserver::Handler OnDatabase(State& state, DataHandler handler) {
  return [&state, handler = std::move(handler)](const Context& ctx, const httpserver::Request& req,
                                                httpserver::ResponseWriter& w, const httpserver::Params& p) {
    const std::string& db = RequestDatabase(ctx);
    if (!CanUse(state, ctx, db)) return WriteError(w, Forbidden());
    handler(db, req, w, p);
  };
}

// A route that changes the request's database: as OnDatabase, and refused
// before the handler runs while the server is read-only.
inline httpserver::Handler OnDatabaseChange(State& state, WriteKind kind, DataHandler handler) {
  return [&state, kind, handler = std::move(handler)](const Context& ctx, const httpserver::Request& req,
                                                      httpserver::ResponseWriter& w, const httpserver::Params& p) {
    const std::string& db = RequestDatabase(ctx);
    if (!CanUse(state, ctx, db)) return WriteError(w, Forbidden());
    if (auto refused = RefusedWhileReadOnly(state, ctx, kind)) return WriteError(w, *refused);
    handler(db, req, w, p);
  };
}

// An object answer with the success envelope added to its members.
inline void WriteObject(httpserver::ResponseWriter& w, int status, nlohmann::json body) {
  body["error"] = false;
  body["code"] = status;
  WriteRecord(w, status, body);
}

// A query flag: "true" or "false"; absent (or anything else) gives
// nullopt.
inline std::optional<bool> QueryFlag(const httpserver::Request& req, std::string_view name) {
  auto v = req.Query(name);
  if (v == "true") return true;
  if (v == "false") return false;
  return std::nullopt;
}

// A revision header value, with or without its quotes.
inline std::string Unquote(std::string v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

// What a write of a document through the document routes and through the
// graph module alike honours: the revision it must replace ("If-Match",
// "ignoreRevs") and how an update merges ("keepNull", "mergeObjects").
inline WriteOptions ReadRevisionAndMergeOptions(const httpserver::Request& req) {
  WriteOptions o;
  o.ignore_revs = QueryFlag(req, "ignoreRevs").value_or(true);
  o.keep_null = QueryFlag(req, "keepNull").value_or(true);
  o.merge_objects = QueryFlag(req, "mergeObjects").value_or(true);
  o.if_match = Unquote(req.header.Get("If-Match"));
  return o;
}

}  // namespace corvanesync::fakecluster
