/*
 * Creates, fetches, lists and removes analyzers through the "_api/analyzer" paths of a database.
 * Each call builds its path, sends the request and compares the status with the codes it expects;
 * any other status becomes an error made from the reply's envelope. Definitions in replies are
 * wrapped in Analyzer objects that carry their database handle, so Remove can be called on them
 * directly.
 */
#include "driver/v2/corvanedb/analyzer.h"

#include "driver/v2/corvanedb/paths.h"
#include "driver/v2/shared/errors.h"

namespace corvanesync::corvanedb {

namespace {

// Holds the error envelope beside the definition, so one decode serves both a success and an error
// reply.
struct AnalyzerReply {
  shared::ResponseStruct envelope;
  AnalyzerDefinition definition;
};
CS_RECORD(AnalyzerReply, CS_EMBED(envelope), CS_EMBED(definition))

struct AnalyzersReply {
  shared::ResponseStruct envelope;
  connection::Array result;
};
CS_RECORD(AnalyzersReply, CS_EMBED(envelope), CS_FIELD(result, "result"))

struct RemoveAnalyzerBody {
  bool Force = false;
};
CS_RECORD(RemoveAnalyzerBody, CS_FIELD(Force, "force", omitempty))

}  // namespace

// The modifiers are read from the member db_, since the parameter db has been moved from by then;
// db_ must stay declared before modifiers_.
Analyzer::Analyzer(corvanedb::Database db, AnalyzerDefinition definition)
    : db_(std::move(db)), definition_(std::move(definition)), modifiers_(db_.modifiers()) {}

// Cuts the name after its last "::", so "sales::text" gives "text"; a name without "::" is
// returned whole.
std::string Analyzer::Name() const {
  const std::string& name = definition_.Name;
  const size_t sep = name.rfind("::");
  return sep == std::string::npos ? name : name.substr(sep + 2);
}

Status Analyzer::Remove(const Context& ctx, bool force) const {
  const auto segment = CS_TRY(PathSegment(Name(), "analyzer name"));
  const std::string path = CS_TRY(db_.url({"_api", "analyzer", segment}));
  // A copy, because the body belongs to this one call and must not stay in the modifiers the
  // object keeps.
  connection::Modifiers modifiers = modifiers_;
  modifiers.push_back(connection::WithBody(RemoveAnalyzerBody{.Force = force}));
  shared::ResponseStruct envelope;
  const connection::Response resp =
      CS_TRY(connection::CallDelete(ctx, db_.connection(), path, envelope, std::move(modifiers)));
  if (resp.Code() != 200) return Fail(shared::AsError(envelope.AsCorvaneErrorWithCode(resp.Code())));
  return Ok();
}

Result<Analyzer> AnalyzersResponseReader::Read() {
  AnalyzerDefinition definition;
  // A reader without an array behaves like one at its end.
  if (result_ == nullptr) return Fail(shared::NoMoreDocuments());
  if (Status st = result_->Unmarshal(definition); !st) {
    // The end of the array is reported as NoMoreDocuments, giving callers one condition to stop
    // on; other errors pass through unchanged.
    if (errors::IsEOF(st.error())) return Fail(shared::NoMoreDocuments());
    return Fail(st.error());
  }
  return Analyzer(db_, std::move(definition));
}

Result<std::pair<bool, Analyzer>> Database::EnsureAnalyzer(const Context& ctx,
                                                           const AnalyzerDefinition& definition) const {
  const std::string path = CS_TRY(url({"_api", "analyzer"}));
  AnalyzerReply reply;
  const connection::Response resp =
      CS_TRY(connection::CallPost(ctx, connection(), path, reply, connection::Value::Of(definition)));
  if (resp.Code() != 200 && resp.Code() != 201) {
    return Fail(shared::AsError(reply.envelope.AsCorvaneErrorWithCode(resp.Code())));
  }
  // The flag is true for 200 and false for 201, the status for a newly created analyzer. The type
  // is written with its namespace because plain Analyzer names the member function inside
  // Database.
  return std::pair{resp.Code() == 200, corvanedb::Analyzer(*this, std::move(reply.definition))};
}

Result<Analyzer> Database::Analyzer(const Context& ctx, std::string_view name) const {
  const auto segment = CS_TRY(PathSegment(name, "analyzer name"));
  const std::string path = CS_TRY(url({"_api", "analyzer", segment}));
  AnalyzerReply reply;
  const connection::Response resp = CS_TRY(connection::CallGet(ctx, connection(), path, reply));
  if (resp.Code() != 200) return Fail(shared::AsError(reply.envelope.AsCorvaneErrorWithCode(resp.Code())));
  return corvanedb::Analyzer(*this, std::move(reply.definition));
}

Result<AnalyzersResponseReader> Database::Analyzers(const Context& ctx) const {
  const std::string path = CS_TRY(url({"_api", "analyzer"}));
  // The reader keeps the whole reply alive for its array.
  auto reply = std::make_shared<AnalyzersReply>();
  const connection::Response resp = CS_TRY(connection::CallGet(ctx, connection(), path, *reply));
  if (resp.Code() != 200) return Fail(shared::AsError(reply->envelope.AsCorvaneErrorWithCode(resp.Code())));
  // The aliasing constructor points at the result member but shares ownership of reply, so the
  // array is neither copied nor freed before its reader.
  return AnalyzersResponseReader(std::shared_ptr<connection::Array>(reply, &reply->result), *this);
}

}  // namespace corvanesync::corvanedb
