/*
 * Converts Message to and from JSON text through the codec, using the fields CS_RECORD lists.
 */
#include "app/platform/replication.h"

#include "json/codec.h"

namespace corvanesync::platformapi {

std::string Message::AsJSON() const { return json::Marshal(*this).value_or(""); }

Status Message::FromJSON(std::string_view text) { return json::Unmarshal(text, *this); }

}  // namespace corvanesync::platformapi
