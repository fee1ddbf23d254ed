/*
 * Turns each cluster operation into driver calls and reads the reply into a plain value.
 * Operations on indexes, analyzers, views, figures and inventories build an escaped path with
 * Segment and DatabasePath, describe the request as a Call and pass it to Send. Reloading
 * authentication, metrics and server options go through helpers of the drivers instead. A step
 * that fails ends the operation with an error, so nothing after it runs.
 */
#include <cmath>
#include <optional>

#include "base/metrics/text_format.h"
#include "cluster/access/client_impl.h"
#include "cluster/access/digest.h"
#include "driver/v2/corvanedb/paths.h"
#include "driver/v2/shared/errors.h"
#include "json/canonical.h"

namespace corvanesync::access {
namespace {

namespace v2 = ::corvanesync::corvanedb;

// Names taken from data become one escaped path segment each, so a name
// from a peer ("..", "a/b") can never address another resource.
Result<std::string> Segment(std::string_view name, std::string_view what) { return v2::PathSegment(name, what); }

// "_db", the database's name and "_api", then `more`.
Result<std::vector<std::string>> DatabasePath(std::string_view database, std::vector<std::string> more) {
  // Done first, so a database name that PathSegment refuses ends the operation before a request
  // exists.
  const auto segment = CS_TRY(Segment(database, "database name"));
  std::vector<std::string> parts = {"_db", segment, "_api"};
  // These parts are not escaped here: callers pass fixed words, or names they have already put
  // through Segment. With "db" and {"view", "v", "properties"} the parts are _db, db, _api, view,
  // v, properties.
  parts.insert(parts.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return parts;
}

// One request for Send. Members with a default may be left out of a designated initializer, but
// those given must keep this declaration order.
struct Call {
  std::string_view method;
  std::vector<std::string> parts;
  std::optional<connection::Value> body = std::nullopt;
  std::vector<std::pair<std::string, std::string>> query = {};
  // Statuses that Do is to accept; another one, such as 400 for an index, comes back to the caller
  // as an error.
  std::vector<int> allowed = {};
};

// Builds the request from the call and lets Do fill output from the reply body; an empty output is
// for callers that need only the status. The call is taken by value so that its query strings and
// body can be moved out.
Result<connection::Response> Send(const Context& ctx, connection::Connection& conn, Call call,
                                  const connection::Output& output) {
  connection::Request req = CS_TRY_WRAP(conn.NewRequest(call.method, call.parts), "NewRequest");
  for (auto& [key, value] : call.query) req.AddQuery(std::move(key), std::move(value));
  req.SetBody(std::move(call.body));
  Result<connection::Response> resp = conn.Do(ctx, req, output, call.allowed);
  // The prefix becomes part of the message: a server's "bad" reaches the caller as "connection.Do:
  // bad".
  if (!resp) return Fail(errors::Wrap(resp.error(), "connection.Do"));
  return resp;
}

// A JSON number truncated towards zero, when the member holds one.
std::optional<int64_t> WholeNumber(const nlohmann::json& options, const char* key) {
  const auto it = options.find(key);
  if (it == options.end() || !it->is_number()) return std::nullopt;
  // 2.9 gives 2 and -2.9 gives -2. The value passes through a double, so whole numbers beyond 2^53
  // may be rounded.
  return static_cast<int64_t>(std::trunc(it->get<double>()));
}

constexpr std::string_view kServerOptionsAction = "\nfunction() {\n    return require(\"internal\").options();\n}";

}  // namespace

Status client::ReloadAuthentication(const Context& ctx) const {
  shared::ResponseStruct reply;
  // No accepted statuses: a 401 reaches the re-authentication wrapper.
  Result<connection::Response> resp = connection::CallGet(ctx, conn(), "_admin/auth/reload", reply);
  if (!resp) return Fail(errors::Wrap(resp.error(), "CallGet failed"));
  // The status has to be checked here because CallGet was given no list to check against; a 401
  // that remains after re-authentication fails at this point.
  CS_CHECK_WRAP(reply.ExpectCode({200}), "ExpectCode failed");
  return Ok();
}

// Fetches the metrics text of one server through the version 1 client, parses it and indexes the
// families by name.
Result<MetricFamilies> client::Metrics(const Context& ctx, std::string_view serverID) const {
  std::string body =
      CS_TRY_WRAPF(c_->MetricsForSingleServer(ctx, std::string(serverID)), "MetricsForSingleServer {}", serverID);
  std::vector<metrics::MetricFamily> families = CS_TRY_WRAP(metrics::ParseText(body), "TextToMetricFamilies");
  MetricFamilies byName;
  for (metrics::MetricFamily& family : families) {
    // The key is copied before the family is moved, since both come from the same object.
    std::string name = family.name;
    byName.emplace(std::move(name), std::move(family));
  }
  return byName;
}

// Runs a small JavaScript function as a transaction in "_system" and picks three members out of
// the options object it returns.
Result<access::ServerOptions> client::ServerOptions(const Context& ctx) const {
  std::shared_ptr<v2::Database> db = CS_TRY_WRAP(c2_->Database(ctx, "_system"), "could not fetch system DB");
  v2::TransactionJSOptions options;
  options.Action = std::string(kServerOptionsAction);
  nlohmann::json result = CS_TRY_WRAP(db->TransactionJS(ctx, options), "Transaction failed");
  // An array or a scalar is refused with its text in the message, as in "could not parse
  // transaction result: [1]".
  if (!result.is_object()) return Fail(errors::Newf("could not parse transaction result: {}", result.dump()));
  access::ServerOptions out;
  // A member that is absent or not a number, such as null or "7", leaves the default of
  // ServerOptions in place.
  if (auto min = WholeNumber(result, "cluster.min-replication-factor")) out.ClusterMinReplicationFactor = *min;
  if (auto max = WholeNumber(result, "cluster.max-replication-factor")) out.ClusterMaxReplicationFactor = *max;
  // Only a JSON boolean counts; a number or a string leaves the default.
  if (auto force = result.find("cluster.force-solo-slab"); force != result.end() && force->is_boolean()) {
    out.ForceMevrin = force->get<bool>();
  }
  return out;
}

Result<bool> client::EnsureAnalyzer(const Context& ctx, const v2::Database& database,
                                    const nlohmann::json& analyzer) const {
  auto parts = CS_TRY(DatabasePath(database.Name(), {"analyzer"}));
  const connection::Response resp = CS_TRY(Send(
      ctx, conn(),
      {.method = "POST", .parts = std::move(parts), .body = connection::Value::Of(analyzer), .allowed = {200, 201}},
      {}));
  // 200 gives true and 201 gives false, the reverse of EnsureIndex, so the two results must not be
  // read alike.
  return resp.Code() == 200;
}

Result<bool> client::EnsureIndex(const Context& ctx, const v2::Database& database, std::string_view collection,
                                 const InventoryIndex& index) const {
  auto parts = CS_TRY(DatabasePath(database.Name(), {"index"}));
  const connection::Response resp = CS_TRY(Send(ctx, conn(),
                                                {.method = "POST",
                                                 .parts = std::move(parts),
                                                 .body = connection::Value::Of(index.value),
                                                 .query = {{"collection", std::string(collection)}},
                                                 .allowed = {200, 201}},
                                                {}));
  // The collection travels as a query parameter, not in the path. 201 gives true and 200 gives
  // false.
  return resp.Code() == 201;
}

// Accepts 201 alone, so the result is either true or an error, never false.
Result<bool> client::CreateView(const Context& ctx, const v2::Database& database, const InventoryView& view) const {
  CS_TRY(Send(ctx, conn(),
              {.method = "POST",
               .parts = CS_TRY(DatabasePath(database.Name(), {"view"})),
               .body = connection::Value::Of(view.value),
               .allowed = {201}},
              {}));
  return true;
}

Status client::SetViewProperties(const Context& ctx, const v2::Database& database, const InventoryView& view) const {
  // The name is read from the view itself, and a view without a usable name fails here before
  // anything is sent.
  std::string name = CS_TRY_WRAP(view.GetName(), "GetName failed");
  const std::string segment = CS_TRY(Segment(name, "view name"));
  CS_TRY(Send(ctx, conn(),
              {.method = "PUT",
               .parts = CS_TRY(DatabasePath(database.Name(), {"view", segment, "properties"})),
               .body = connection::Value::Of(view.value),
               .allowed = {200}},
              {}));
  return Ok();
}

Result<access::CollectionStatistics> client::CollectionStatistics(const Context& ctx, std::string_view database,
                                                                  std::string_view collection) const {
  const std::string segment = CS_TRY(Segment(collection, "collection name"));
  access::CollectionStatistics out;
  CS_TRY(Send(
      ctx, conn(),
      {.method = "GET", .parts = CS_TRY(DatabasePath(database, {"collection", segment, "figures"})), .allowed = {200}},
      out));
  // Send has filled this from the reply; on failure CS_TRY has already returned, so a partly
  // filled value does not get out.
  return out;
}

Result<access::DatabaseInventory> client::DatabaseInventory(const Context& ctx, std::string_view database) const {
  access::DatabaseInventory out;
  CS_TRY(Send(
      ctx, conn(),
      {.method = "GET", .parts = CS_TRY(DatabasePath(database, {"replication", "clusterInventory"})), .allowed = {200}},
      out));
  return out;
}

Result<std::string> client::GetChecksumViewSynchronization(const Context& ctx, std::string_view database,
                                                           std::string_view view) const {
  nlohmann::json properties;
  // The lambda gathers the failures of escaping, path building and sending in one Result, so that
  // all of them get the same "failed to get view" prefix below.
  Result<connection::Response> resp = [&]() -> Result<connection::Response> {
    const std::string segment = CS_TRY(Segment(view, "view name"));
    return Send(
        ctx, conn(),
        {.method = "GET", .parts = CS_TRY(DatabasePath(database, {"view", segment, "properties"})), .allowed = {200}},
        properties);
  }();
  if (!resp) return Fail(errors::Wrapf(resp.error(), "failed to get view {}", view));
  return ViewChecksum(std::move(properties), view);
}

// Taken by value, so the erasing below does not touch the caller's object.
Result<std::string> ViewChecksum(nlohmann::json view, std::string_view name) {
  if (view.is_object()) {
    // Reply status fields and the identifiers that differ between copies of a view must not count,
    // or equal views in two databases would get different checksums. Erasing an absent key does
    // nothing.
    for (const char* key : {"error", "code", "errorNum", "errorMessage", "globallyUniqueId", "id"}) view.erase(key);
  }
  std::string text = CS_TRY_WRAPF(json::CanonicalMarshal(view), "failed to marshal view {}", name);
  std::string digest = CS_TRY_WRAP(Sha256Hex(text), "Write sha256 failed");
  // Keeps the first 20 of 64 hex digits, which is 80 bits. Checksums are compared as text, so both
  // sides must cut at the same length.
  return digest.substr(0, 20);
}

}  // namespace corvanesync::access
