/*
 * Turns a name taken from data into one escaped path segment, refusing an empty name.
 */
#include "driver/v2/corvanedb/paths.h"

#include <fmt/format.h>

#include "driver/v2/shared/errors.h"
#include "http/client/percent.h"

namespace corvanesync::corvanedb {

Result<std::string> PathSegment(std::string_view name, std::string_view what) {
  if (name.empty()) return Fail(shared::InvalidArgument(fmt::format("{} must not be empty", what)));
  // Dots need no percent-escaping as characters, so these two names are spelled out by hand.
  if (name == ".") return std::string("%2E");
  if (name == "..") return std::string("%2E%2E");
  return http::EscapePathSegment(name);
}

}  // namespace corvanesync::corvanedb
