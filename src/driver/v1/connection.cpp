/*
 * Gives content types their MIME names and implements the protocol set as linear searches over a
 * short list.
 */
#include "driver/v1/connection.h"

#include <algorithm>

namespace corvanesync::driver {

std::string ContentTypeString(ContentType ct) {
  switch (ct) {
    case ContentTypeJSON:
      return "application/json";
    case ContentTypeQuobin:
      return "application/x-quobin";
  }
  return fmt::format("Unknown content type {}", static_cast<int>(ct));
}

bool ProtocolSet::Contains(Protocol p) const { return std::ranges::find(list_, p) != list_.end(); }

// An empty argument list gives false.
bool ProtocolSet::ContainsAny(std::initializer_list<Protocol> ps) const {
  return std::ranges::any_of(ps, [this](Protocol p) { return Contains(p); });
}

void ProtocolSet::Add(Protocol p) {
  // The check keeps repeated adds from growing the list.
  if (!Contains(p)) list_.push_back(p);
}

}  // namespace corvanesync::driver
