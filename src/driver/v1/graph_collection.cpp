// The graph-scoped collections: their own paths and removal.
#include "driver/v1/graph_collection.h"

#include "driver/v1/context.h"
#include "driver/v1/errors.h"
#include "driver/v1/rest.h"

namespace corvanesync::driver {
namespace {

Result<std::shared_ptr<Collection>> newGraphCollection(std::string name, std::string_view segment,
                                                       std::shared_ptr<graph> g) {
  if (name.empty()) return Fail(WithStack(InvalidArgumentError("name is empty")));
  if (!g) return Fail(WithStack(InvalidArgumentError("g is nil")));
  return std::shared_ptr<Collection>(std::make_shared<graphCollection>(std::move(name), segment, std::move(g)));
}

}  // namespace

Result<std::shared_ptr<Collection>> newEdgeCollection(std::string name, std::shared_ptr<graph> g) {
  return newGraphCollection(std::move(name), "edge", std::move(g));
}

Result<std::shared_ptr<Collection>> newVertexCollection(std::string name, std::shared_ptr<graph> g) {
  return newGraphCollection(std::move(name), "vertex", std::move(g));
}

std::string graphCollection::graphPath() const { return joinPath({g_->relPath(), segment_, pathEscape(Name())}); }

corvanesync::Status graphCollection::Remove(const Context& ctx) {
  CS_CHECK(sendREST(*conn_, ctx, {.method = "DELETE", .path = graphPath(), .accepted = {201, 202}}), WithStack);
  return Ok();
}

}  // namespace corvanesync::driver
