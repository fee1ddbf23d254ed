// Views: the database's view operations and the view handles.
#include "driver/v1/view.h"

#include <fmt/format.h>

#include "driver/v1/context.h"
#include "driver/v1/errors.h"
#include "driver/v1/rest.h"

namespace corvanesync::driver {
namespace {

// One view as the server describes it. The code below takes the type from it, and in a listing the
// name as well; the other members are decoded but not read here.
struct viewInfo : CorvaneError {
  std::string ID{};
  std::string GloballyUniqueId{};
  std::string Name{};
  ViewType Type{};
};
CS_RECORD(viewInfo, CS_FIELD(Name, "name", omitempty), CS_FIELD(Type, "type", omitempty), CS_FIELD(ID, "id", omitempty),
          CS_FIELD(GloballyUniqueId, "globallyUniqueId", omitempty), CS_BASE(CorvaneError))

struct getViewResponse : CorvaneError {
  std::vector<viewInfo> Result{};
};
CS_RECORD(getViewResponse, CS_FIELD(Result, "result", omitempty), CS_BASE(CorvaneError))

// The creation bodies: "name" and "type" in place of the properties' own.
struct createSearchViewRequest {
  std::string Name{};
  ViewType Type{};
  CorvaneSearchViewProperties Properties{};
};
CS_RECORD(createSearchViewRequest, CS_FIELD(Name, "name"), CS_FIELD(Type, "type"), CS_EMBED(Properties))

struct createAliasViewRequest {
  std::string Name{};
  ViewType Type{};
  CorvaneSearchAliasViewProperties Properties{};
};
CS_RECORD(createAliasViewRequest, CS_FIELD(Name, "name"), CS_FIELD(Type, "type"), CS_EMBED(Properties))

struct renameViewRequest {
  std::string Name{};
};
CS_RECORD(renameViewRequest, CS_FIELD(Name, "name"))

Error viewKindError(std::string_view want, std::string_view got) {
  // Built locally, without asking the server: asking a handle for the wrong kind of view gives a
  // CorvaneError with status 409 and error number 0.
  return newCorvaneError(409, 0, fmt::format("Type must be '{}', got '{}'", want, got));
}

}  // namespace

// All view handles of the database methods below pass through here. The name becomes a path
// segment, the type decides which conversion succeeds, and db is dereferenced for each path, so
// none of them may be missing.
Result<std::shared_ptr<view>> newView(std::string name, ViewType type, std::shared_ptr<database> db) {
  if (name.empty()) return Fail(WithStack(InvalidArgumentError("name is empty")));
  if (type.empty()) return Fail(WithStack(InvalidArgumentError("viewType is empty")));
  if (!db) return Fail(WithStack(InvalidArgumentError("db is nil")));
  return std::make_shared<view>(std::move(name), std::move(type), std::move(db));
}

// name_ is kept unescaped and escaped on each use, so a rename only has to store the new text.
// With sub "rename", view "v1" is addressed as "_api/view/v1/rename" below the database's path.
template <class I>
std::string viewHandle<I>::relPath(std::string_view sub) const {
  return joinPath({db_->relPath(), "_api/view", pathEscape(name_), sub});
}

// Decides by the type the handle was made with and sends nothing. The result is a separate handle:
// a later Rename updates name_ just in the object it is called on.
template <class I>
Result<std::shared_ptr<driver::CorvaneSearchView>> viewHandle<I>::CorvaneSearchView() const {
  if (type_ != ViewTypeCorvaneSearch) return Fail(WithStack(viewKindError(ViewTypeCorvaneSearch, type_)));
  return std::shared_ptr<driver::CorvaneSearchView>(std::make_shared<viewCorvaneSearch>(name_, type_, db_));
}

// The same check for the alias kind. The two kinds have different property types, so a handle of
// the wrong kind must fail here rather than decode the other kind's properties.
template <class I>
Result<std::shared_ptr<driver::CorvaneSearchViewAlias>> viewHandle<I>::CorvaneSearchViewAlias() const {
  if (type_ != ViewTypeCorvaneSearchAlias) return Fail(WithStack(viewKindError(ViewTypeCorvaneSearchAlias, type_)));
  return std::shared_ptr<driver::CorvaneSearchViewAlias>(std::make_shared<viewCorvaneSearchAlias>(name_, type_, db_));
}

// The handle keeps its name and stays usable as an object; later calls on it still address the
// removed name.
template <class I>
corvanesync::Status viewHandle<I>::Remove(const Context& ctx) {
  CS_CHECK(sendREST(*conn_, ctx, {.method = "DELETE", .path = relPath(), .accepted = {200}, .contextSettings = true}),
           WithStack);
  return Ok();
}

// Sends the new name in the body to the path of the old one. Renaming "a" to "b" puts {"name":"b"}
// to "_api/view/a/rename", and calls after that go to "_api/view/b".
template <class I>
corvanesync::Status viewHandle<I>::Rename(const Context& ctx, const std::string& newName) {
  if (newName.empty()) return Fail(WithStack(InvalidArgumentError("newName is empty")));
  const renameViewRequest body{.Name = newName};
  CS_CHECK(sendREST(*conn_, ctx,
                    {.method = "PUT",
                     .path = relPath("rename"),
                     .accepted = {200},
                     .contextSettings = true,
                     .prepare = [&](Request& req) { return req.SetBody(body); }}),
           WithStack);
  // Set only once the server has accepted the rename; after a failure the handle must still
  // address the view by its old name.
  name_ = newName;
  return Ok();
}

// The member bodies above are visible only in this source file, so each interface a handle is
// built on needs its instantiation here. A new kind of view handle needs a line of its own, or its
// users fail to link.
template class viewHandle<View>;
template class viewHandle<driver::CorvaneSearchView>;
template class viewHandle<driver::CorvaneSearchViewAlias>;

// Asks the server on every call; the handle keeps no copy of the properties.
Result<CorvaneSearchViewProperties> viewCorvaneSearch::Properties(const Context& ctx) {
  CorvaneSearchViewProperties out;
  CS_CHECK(
      sendAndDecode(*conn_, ctx,
                    {.method = "GET", .path = relPath("properties"), .accepted = {200}, .contextSettings = true}, out),
      WithStack);
  return out;
}

// Reports success or failure only. The alias counterpart below also decodes the reply and returns
// the properties in it.
corvanesync::Status viewCorvaneSearch::SetProperties(const Context& ctx, const CorvaneSearchViewProperties& options) {
  CS_CHECK(sendREST(*conn_, ctx,
                    {.method = "PUT",
                     .path = relPath("properties"),
                     .accepted = {200},
                     .contextSettings = true,
                     .prepare = [&](Request& req) { return req.SetBody(options); }}),
           WithStack);
  return Ok();
}

Result<CorvaneSearchAliasViewProperties> viewCorvaneSearchAlias::Properties(const Context& ctx) {
  CorvaneSearchAliasViewProperties out;
  CS_CHECK(
      sendAndDecode(*conn_, ctx,
                    {.method = "GET", .path = relPath("properties"), .accepted = {200}, .contextSettings = true}, out),
      WithStack);
  return out;
}

// The result is what the server answered, decoded into a fresh object, and not an echo of options.
Result<CorvaneSearchAliasViewProperties> viewCorvaneSearchAlias::SetProperties(
    const Context& ctx, const CorvaneSearchAliasViewProperties& options) {
  CorvaneSearchAliasViewProperties out;
  CS_CHECK(sendAndDecode(*conn_, ctx,
                         {.method = "PUT",
                          .path = relPath("properties"),
                          .accepted = {200},
                          .contextSettings = true,
                          .prepare = [&](Request& req) { return req.SetBody(options); }},
                         out),
           WithStack);
  return out;
}

// The request both proves that the view exists and supplies its type, which the handle needs for
// its later conversions. shared_from_this() requires that the database object is itself owned by a
// shared_ptr.
Result<std::shared_ptr<driver::View>> database::View(const Context& ctx, const std::string& name) {
  const std::string path = joinPath({relPath(), "_api/view", CS_TRY(nameSegment(name), WithStack)});
  viewInfo info;
  CS_CHECK(
      sendAndDecode(*conn_, ctx, {.method = "GET", .path = path, .accepted = {200}, .contextSettings = true}, info),
      WithStack);
  auto v = CS_TRY(newView(name, info.Type, shared_from_this()), WithStack);
  return std::shared_ptr<driver::View>(std::move(v));
}

// Uses the result directly instead of CS_CHECK, because a not-found error is an answer here and
// not a failure. Other errors, including a name that nameSegment refuses, are passed on, so false
// means that the server reported the view as not found.
Result<bool> database::ViewExists(const Context& ctx, const std::string& name) {
  const std::string path = joinPath({relPath(), "_api/view", CS_TRY(nameSegment(name), WithStack)});
  auto resp = sendREST(*conn_, ctx, {.method = "GET", .path = path, .accepted = {200}, .contextSettings = true});
  if (resp) return true;
  if (IsNotFound(resp.error())) return false;
  return Fail(WithStack(resp.error()));
}

Result<std::vector<std::shared_ptr<driver::View>>> database::Views(const Context& ctx) {
  getViewResponse reply;
  const std::string path = joinPath({relPath(), "_api/view"});
  CS_CHECK(
      sendAndDecode(*conn_, ctx, {.method = "GET", .path = path, .accepted = {200}, .contextSettings = true}, reply),
      WithStack);
  std::vector<std::shared_ptr<driver::View>> out;
  out.reserve(reply.Result.size());
  // An entry with an empty name or type is refused by newView and fails the whole listing, so no
  // partial list is returned. An empty reply gives an empty list.
  for (auto& info : reply.Result) out.push_back(CS_TRY(newView(info.Name, info.Type, shared_from_this()), WithStack));
  return out;
}

namespace {

// Shared by both kinds of view, which differ only in the body type. root is the database's path,
// and a status other than 201 is an error.
template <class Body>
Status createView(Connection& conn, const Context& ctx, const std::string& root, const Body& body) {
  CS_CHECK(sendREST(conn, ctx,
                    {.method = "POST",
                     .path = joinPath({root, "_api/view"}),
                     .accepted = {201},
                     .contextSettings = true,
                     .prepare = [&](Request& req) { return req.SetBody(body); }}),
           WithStack);
  return Ok();
}

}  // namespace

// Creates the view, then builds the handle from the name and the known type without a second
// request. Null options send default-constructed properties.
Result<std::shared_ptr<CorvaneSearchView>> database::CreateCorvaneSearchView(
    const Context& ctx, const std::string& name, const CorvaneSearchViewProperties* options) {
  const createSearchViewRequest body{
      .Name = name, .Type = ViewTypeCorvaneSearch, .Properties = options ? *options : CorvaneSearchViewProperties{}};
  CS_CHECK(createView(*conn_, ctx, relPath(), body), WithStack);
  auto v = CS_TRY(newView(name, ViewTypeCorvaneSearch, shared_from_this()), WithStack);
  // The handle was just made with this very type, so the kind check in the conversion passes.
  return v->CorvaneSearchView();
}

// Follows the same steps as the search view, with the alias type and properties; the two must stay
// paired, since the type sent is also the one the final conversion checks.
Result<std::shared_ptr<CorvaneSearchViewAlias>> database::CreateCorvaneSearchAliasView(
    const Context& ctx, const std::string& name, const CorvaneSearchAliasViewProperties* options) {
  const createAliasViewRequest body{.Name = name,
                                    .Type = ViewTypeCorvaneSearchAlias,
                                    .Properties = options ? *options : CorvaneSearchAliasViewProperties{}};
  CS_CHECK(createView(*conn_, ctx, relPath(), body), WithStack);
  auto v = CS_TRY(newView(name, ViewTypeCorvaneSearchAlias, shared_from_this()), WithStack);
  return v->CorvaneSearchViewAlias();
}

}  // namespace corvanesync::driver
