/*
 * Turns view operations into HTTP calls on "_api/view" and their replies into handles, properties
 * or errors. `Database` looks up, lists and creates views; the resulting `View` builds its paths
 * from the name in its shared handle, and its casts lead to the property calls. A transport
 * failure returns early through CS_TRY, and then the status code is checked before any decoded
 * data is used. Removal and rename send the modifiers copied when the `View` was built; the other
 * calls here pass none.
 */
#include "driver/v2/corvanedb/view.h"

#include <fmt/format.h>

#include "driver/v2/corvanedb/paths.h"
#include "driver/v2/shared/errors.h"

namespace corvanesync::corvanedb {

namespace {

// The envelope is embedded, so one decode fills either the view's fields or the error's, whichever
// the server sent.
struct ViewReply {
  shared::ResponseStruct envelope;
  std::string Name;
  ViewType Type;
};
CS_RECORD(ViewReply, CS_EMBED(envelope), CS_FIELD(Name, "name"), CS_FIELD(Type, "type"))

struct ViewsReply {
  shared::ResponseStruct envelope;
  // Kept as an array to be decoded element by element in `ViewsResponseReader::Read`, not as
  // finished views.
  connection::Array result;
};
CS_RECORD(ViewsReply, CS_EMBED(envelope), CS_FIELD(result, "result"))

// The outer "name" and "type" are shallower than the properties' own, so
// they are the ones written.
template <class Properties>
struct CreateViewBody {
  std::string Name;
  ViewType Type;
  // Embedded, so the properties sit beside "name" and "type" at the top level of the body, not
  // under a key of their own.
  Properties properties;
};
template <class Properties>
CS_RECORD(CreateViewBody<Properties>, CS_FIELD(Name, "name"), CS_FIELD(Type, "type"), CS_EMBED(properties))

template <class Properties>
struct ViewPropertiesReply {
  shared::ResponseStruct envelope;
  Properties properties;
};
template <class Properties>
CS_RECORD(ViewPropertiesReply<Properties>, CS_EMBED(envelope), CS_EMBED(properties))

struct ViewRenameBody {
  std::string Name;
};
CS_RECORD(ViewRenameBody, CS_FIELD(Name, "name"))

corvanesync::Error WrongType(std::string_view want, std::string_view got) {
  // Builds the error locally, without a request, in the same form as a server's. Casting a
  // "search-alias" view to the other kind gives "Type must be 'corvanesearch', got 'search-alias'"
  // with code 409.
  shared::CorvaneError e;
  e.HasError = true;
  e.Code = 409;
  e.ErrorMessage = fmt::format("Type must be '{}', got '{}'", want, got);
  return shared::AsError(e);
}

// Shared by both kinds of view; `path` must already end in "properties".
template <class Properties>
Result<Properties> ReadProperties(const Context& ctx, const Database& db, const std::string& path) {
  ViewPropertiesReply<Properties> reply;
  const connection::Response resp = CS_TRY(connection::CallGet(ctx, db.connection(), path, reply));
  if (resp.Code() != 200) return Fail(shared::AsError(reply.envelope.AsCorvaneErrorWithCode(resp.Code())));
  // A member of a local is not moved implicitly on return; without the move the properties would
  // be copied.
  return std::move(reply.properties);
}

// Sends the properties as the whole body, without the fields their record omits when empty. Of the
// reply, only the envelope is decoded, so values the server adjusted are not reported back.
template <class Properties>
Status WriteProperties(const Context& ctx, const Database& db, const std::string& path, const Properties& props) {
  shared::ResponseStruct envelope;
  const connection::Response resp =
      CS_TRY(connection::CallPut(ctx, db.connection(), path, envelope, connection::Value::Of(props)));
  if (resp.Code() != 200) return Fail(shared::AsError(envelope.AsCorvaneErrorWithCode(resp.Code())));
  return Ok();
}

// Creates a view of either kind. Null properties leave the default ones in place, whose fields are
// all omitted when empty, so the body is then just the name and the type. Success is 201 here, not
// 200, and the returned handle is built from the arguments, not from the reply.
template <class Properties>
Result<View> CreateView(const Context& ctx, const Database& db, const std::string& name, const char* type,
                        const Properties* properties) {
  const std::string path = CS_TRY(db.url({"_api", "view"}));
  CreateViewBody<Properties> body{.Name = name, .Type = type, .properties = {}};
  if (properties != nullptr) body.properties = *properties;
  shared::ResponseStruct envelope;
  const connection::Response resp =
      CS_TRY(connection::CallPost(ctx, db.connection(), path, envelope, connection::Value::Of(std::move(body))));
  if (resp.Code() != 201) return Fail(shared::AsError(envelope.AsCorvaneErrorWithCode(resp.Code())));
  return View(name, type, db);
}

}  // namespace

// `db` is copied, not moved, into the handle because the next initializer still reads its
// modifiers.
View::View(std::string name, ViewType type, corvanedb::Database db)
    : handle_(std::make_shared<Handle>(
          Handle{.name = std::move(name), .type = std::move(type), .db = db, .modifiers = db.modifiers()})) {}

Result<std::string> View::url(const std::vector<std::string>& segments) const {
  // The name is read on each call, so paths follow a rename. For a view "v" and the segment
  // "rename" the parts are "_api", "view", "v", "rename"; only the name goes through PathSegment,
  // the segments are appended as given.
  const auto segment = CS_TRY(PathSegment(handle_->name, "view name"));
  std::vector<std::string> parts = {"_api", "view", segment};
  parts.insert(parts.end(), segments.begin(), segments.end());
  return handle_->db.url(parts);
}

Result<CorvaneSearchView> View::CorvaneSearchView() const {
  if (Type() != ViewTypeCorvaneSearch) return Fail(errors::WithStack(WrongType(ViewTypeCorvaneSearch, Type())));
  // The namespace is needed: inside the class the plain name means this member function. The cast
  // copies the `View` and so shares its handle.
  return corvanedb::CorvaneSearchView(*this);
}

Result<CorvaneSearchViewAlias> View::CorvaneSearchViewAlias() const {
  if (Type() != ViewTypeCorvaneSearchAlias) return Fail(WrongType(ViewTypeCorvaneSearchAlias, Type()));
  return corvanedb::CorvaneSearchViewAlias(*this);
}

Status View::RemoveWithOptions(const Context& ctx, const RemoveViewOptions* options) const {
  const std::string path = CS_TRY(url());
  // Works on a copy, so "isSystem" applies to this removal alone and does not stay in the shared
  // handle.
  connection::Modifiers modifiers = handle_->modifiers;
  // This asks whether the option is set, not whether it is true: a set false still sends
  // "isSystem=false", and an unset one sends nothing.
  if (options != nullptr && options->IsSystem) {
    modifiers.push_back(connection::WithQuery("isSystem", *options->IsSystem ? "true" : "false"));
  }
  shared::ResponseStruct envelope;
  const connection::Response resp =
      CS_TRY(connection::CallDelete(ctx, handle_->db.connection(), path, envelope, std::move(modifiers)));
  if (resp.Code() != 200) return Fail(shared::AsError(envelope.AsCorvaneErrorWithCode(resp.Code())));
  return Ok();
}

Status View::Rename(const Context& ctx, const std::string& newName) {
  if (newName.empty()) return Fail(errors::WithStack(shared::InvalidArgument("newName is empty")));
  // The path must be built from the old name, which is the one the server still knows.
  const std::string path = CS_TRY(url({"rename"}));
  shared::ResponseStruct envelope;
  const connection::Response resp =
      CS_TRY(connection::CallPut(ctx, handle_->db.connection(), path, envelope,
                                 connection::Value::Of(ViewRenameBody{.Name = newName}), handle_->modifiers));
  if (resp.Code() != 200) return Fail(shared::AsError(envelope.AsCorvaneErrorWithCode(resp.Code())));
  // Changed only after the server's 200, so a failed rename leaves the handle and its copies on
  // the old name.
  handle_->name = newName;
  return Ok();
}

Result<CorvaneSearchViewProperties> CorvaneSearchView::Properties(const Context& ctx) const {
  const std::string path = CS_TRY(url({"properties"}));
  return ReadProperties<CorvaneSearchViewProperties>(ctx, Database(), path);
}

Status CorvaneSearchView::SetProperties(const Context& ctx, const CorvaneSearchViewProperties& properties) const {
  const std::string path = CS_TRY(url({"properties"}));
  return WriteProperties(ctx, Database(), path, properties);
}

Result<CorvaneSearchAliasViewProperties> CorvaneSearchViewAlias::Properties(const Context& ctx) const {
  const std::string path = CS_TRY(url({"properties"}));
  return ReadProperties<CorvaneSearchAliasViewProperties>(ctx, Database(), path);
}

Status CorvaneSearchViewAlias::SetProperties(const Context& ctx,
                                             const CorvaneSearchAliasViewProperties& properties) const {
  const std::string path = CS_TRY(url({"properties"}));
  return WriteProperties(ctx, Database(), path, properties);
}

// Each call decodes one more element into a fresh reply. A missing array and the end of the input
// both become the no-more-documents error, so a caller's loop has a single end condition.
Result<View> ViewsResponseReader::Read() {
  ViewReply view;
  if (result_ == nullptr) return Fail(shared::NoMoreDocuments());
  if (Status st = result_->Unmarshal(view); !st) {
    if (errors::IsEOF(st.error())) return Fail(shared::NoMoreDocuments());
    return Fail(st.error());
  }
  return View(std::move(view.Name), std::move(view.Type), db_);
}

Result<View> Database::View(const Context& ctx, std::string_view name) const {
  const auto segment = CS_TRY(PathSegment(name, "view name"));
  const std::string path = CS_TRY(url({"_api", "view", segment}));
  ViewReply reply;
  const connection::Response resp = CS_TRY(connection::CallGet(ctx, connection(), path, reply));
  if (resp.Code() != 200) return Fail(shared::AsError(reply.envelope.AsCorvaneErrorWithCode(resp.Code())));
  // Name and type come from the reply, so the later casts test the type the server reported.
  return corvanedb::View(std::move(reply.Name), std::move(reply.Type), *this);
}

// Only a not-found reply means false. Any other status than 200, or a transport failure, is
// returned as an error, so false is not mistaken for "could not tell".
Result<bool> Database::ViewExists(const Context& ctx, std::string_view name) const {
  const auto segment = CS_TRY(PathSegment(name, "view name"));
  const std::string path = CS_TRY(url({"_api", "view", segment}));
  shared::ResponseStruct envelope;
  const connection::Response resp = CS_TRY(connection::CallGet(ctx, connection(), path, envelope));
  if (resp.Code() == 200) return true;
  const corvanesync::Error err = shared::AsError(envelope.AsCorvaneErrorWithCode(resp.Code()));
  if (shared::IsNotFound(err)) return false;
  return Fail(err);
}

Result<ViewsResponseReader> Database::Views(const Context& ctx) const {
  const std::string path = CS_TRY(url({"_api", "view"}));
  // The reader keeps the whole reply alive for its array.
  auto reply = std::make_shared<ViewsReply>();
  const connection::Response resp = CS_TRY(connection::CallGet(ctx, connection(), path, *reply));
  if (resp.Code() != 200) return Fail(shared::AsError(reply->envelope.AsCorvaneErrorWithCode(resp.Code())));
  // This shared pointer points at the array but shares ownership of the whole reply, so neither is
  // freed while the reader exists.
  return ViewsResponseReader(std::shared_ptr<connection::Array>(reply, &reply->result), *this);
}

Result<CorvaneSearchView> Database::CreateCorvaneSearchView(const Context& ctx, const std::string& name,
                                                            const CorvaneSearchViewProperties* properties) const {
  // Wraps the new view directly, without the checked cast, because the type passed in is already
  // this kind's.
  return corvanedb::CorvaneSearchView(CS_TRY(CreateView(ctx, *this, name, ViewTypeCorvaneSearch, properties)));
}

Result<CorvaneSearchViewAlias> Database::CreateCorvaneSearchAliasView(
    const Context& ctx, const std::string& name, const CorvaneSearchAliasViewProperties* properties) const {
  return corvanedb::CorvaneSearchViewAlias(
      CS_TRY(CreateView(ctx, *this, name, ViewTypeCorvaneSearchAlias, properties)));
}

}  // namespace corvanesync::corvanedb
