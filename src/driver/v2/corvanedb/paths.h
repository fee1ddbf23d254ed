// Path segments taken from data (database, collection, document, view and
// analyzer names, job IDs): each is escaped as one segment, so "/" inside a
// name cannot reach another resource, and "." and ".." are escaped too, so
// the connection's path cleaning never resolves them. An empty name, which
// would address the parent resource, is refused.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace corvanesync::corvanedb {

// `what` names the argument in the refusal ("database name").
Result<std::string> PathSegment(std::string_view name, std::string_view what);

}  // namespace corvanesync::corvanedb
