/*
 * Refuses bad arguments of document operations before a request is made, and decodes parts of a
 * reply into slots the caller supplied. Each refusal is built by InvalidDocumentArgument, so it
 * carries the invalid-argument payload and has passed the stack hook. Keys are optional
 * throughout: without them the checks pass, except for a removal whose context holds revisions.
 */
#include "driver/v1/document_checks.h"

#include <fmt/format.h>

#include "driver/v1/context.h"
#include "driver/v1/errors.h"

namespace corvanesync::driver {

Error InvalidDocumentArgument(std::string message) { return WithStack(InvalidArgumentError(std::move(message))); }

Status CheckDocumentList(const BodyArray& list, std::string_view what) {
  if (!list.is_list)
    return Fail(InvalidDocumentArgument(fmt::format("{} data must be of kind Array, got {}", what, list.kind)));
  return Ok();
}

Status CheckDocumentKeys(const std::optional<std::vector<std::string>>& keys, size_t documents) {
  if (!keys) return Ok();
  if (keys->size() != documents) {
    return Fail(InvalidDocumentArgument(fmt::format("expected {} keys, got {}", documents, keys->size())));
  }
  for (const auto& key : *keys) {
    if (key.empty()) return Fail(InvalidDocumentArgument("key is empty"));
  }
  return Ok();
}

Status CheckRemoveKeys(const Context& ctx, const std::optional<std::vector<std::string>>& keys) {
  if (!keys) {
    if (ctx.Value(keyRevisions)) return Fail(InvalidDocumentArgument("keys nil while revisions are given"));
    return Ok();
  }
  // The list is measured against its own length, so the count always agrees and only an empty key
  // can be refused here.
  return CheckDocumentKeys(keys, keys->size());
}

Status DecodeReturnSlot(Response& resp, std::string_view field, const std::any& slot) {
  // The pointer form of any_cast gives null for an empty slot or another type instead of throwing.
  const Target* target = std::any_cast<Target>(&slot);
  if (!target) return Fail(InvalidDocumentArgument(fmt::format("the {} slot is no decode target", field)));
  CS_CHECK(resp.ParseBodyInto(field, target), WithStack);
  return Ok();
}

}  // namespace corvanesync::driver
