/*
 * Builds the request paths of one database and carries out its own operations: reading its
 * properties, dropping it and running a server-side action. Each operation makes one call on the
 * client's connection and turns an unexpected status into an error.
 */
#include "driver/v2/corvanedb/database.h"

#include "driver/v2/corvanedb/client.h"
#include "driver/v2/corvanedb/paths.h"
#include "driver/v2/shared/errors.h"

namespace corvanesync::corvanedb {

namespace {

struct InfoReply {
  shared::ResponseStruct envelope;
  DatabaseInfo result;
};
// Unlike an embedded part, the properties sit one level down, under "result", beside the
// envelope's keys.
CS_RECORD(InfoReply, CS_EMBED(envelope), CS_FIELD(result, "result"))

struct TransactionReply {
  shared::ResponseStruct envelope;
  nlohmann::json result;
};
CS_RECORD(TransactionReply, CS_EMBED(envelope), CS_FIELD(result, "result"))

}  // namespace

Database::Database(std::shared_ptr<const Client> client, std::string name, connection::Modifiers modifiers)
    : client_(std::move(client)), name_(std::move(name)), modifiers_(std::move(modifiers)) {}

Result<std::string> Database::url(const std::vector<std::string>& segments) const {
  // For the name "sales", the segments "_api" and "cursor" give "_db/sales/_api/cursor". Callers
  // escape their own variable segments first.
  const auto segment = CS_TRY(PathSegment(name_, "database name"));
  std::vector<std::string> parts = {"_db", segment};
  parts.insert(parts.end(), segments.begin(), segments.end());
  return connection::NewUrl(parts);
}

// Needs a non-null client, as the pointer is dereferenced unchecked.
connection::Connection& Database::connection() const { return *client_->Connection(); }

Result<DatabaseInfo> Database::Info(const Context& ctx) const {
  const std::string path = CS_TRY(url({"_api", "database", "current"}));
  InfoReply reply;
  const connection::Response resp = CS_TRY(connection::CallGet(ctx, connection(), path, reply));
  if (resp.Code() != 200) return Fail(shared::AsError(reply.envelope.AsCorvaneErrorWithCode(resp.Code())));
  return reply.result;
}

Status Database::Remove(const Context& ctx) const {
  const std::string name = CS_TRY(PathSegment(name_, "database name"));
  // The path starts at "_api" rather than going through `url`, so the request does not run inside
  // the database it drops.
  const connection::Response resp =
      CS_TRY(connection::CallDelete(ctx, connection(), connection::NewUrl({"_api", "database", name}), {}));
  if (resp.Code() != 200) return Fail(shared::AsError(shared::AsCorvaneErrorWithCode(nullptr, resp.Code())));
  return Ok();
}

Result<nlohmann::json> Database::TransactionJS(const Context& ctx, const TransactionJSOptions& options) const {
  const std::string path = CS_TRY(url({"_api", "transaction"}));
  TransactionReply reply;
  const connection::Response resp =
      CS_TRY(connection::CallPost(ctx, connection(), path, reply, connection::Value::Of(options)));
  // The code comes from the body here, not from the HTTP status as in Info.
  if (resp.Code() != 200) return Fail(shared::AsError(reply.envelope.AsCorvaneError()));
  return reply.result;
}

}  // namespace corvanesync::corvanedb
