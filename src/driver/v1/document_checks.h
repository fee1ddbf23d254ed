// Argument checks and reply slots shared by the document operations of a
// collection and of a collection reached through a graph: both refuse the
// same bad arguments with the same messages before anything is sent.
#pragma once

#include <any>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/runtime/context.h"
#include "driver/v1/codec.h"
#include "driver/v1/connection.h"

namespace corvanesync::driver {

Error InvalidDocumentArgument(std::string message);

// "<what> data must be of kind Array, got <kind>".
Status CheckDocumentList(const BodyArray& list, std::string_view what);

// Keys, when given, name every document once and none is empty.
Status CheckDocumentKeys(const std::optional<std::vector<std::string>>& keys, size_t documents);

// The keys of a removal of many documents. A revision list without keys
// names no document: the server would be asked to remove documents by
// revision alone and its answers could not be matched to any.
Status CheckRemoveKeys(const Context& ctx, const std::optional<std::vector<std::string>>& keys);

// Decodes `field` of the reply into a returnOld/returnNew slot, which must
// be a decode target.
Status DecodeReturnSlot(Response& resp, std::string_view field, const std::any& slot);

}  // namespace corvanesync::driver
