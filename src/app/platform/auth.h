// The access token that platform calls carry. A context made by
// WithAccessToken makes every call made with it send the metadata entry
// "authorization: bearer <token>"; an empty token adds nothing.
#pragma once

#include <string>

#include "base/runtime/context.h"

namespace corvanesync::platformapi {

Context WithAccessToken(const Context& ctx, std::string token);

// The token WithAccessToken put into `ctx`, or null.
const std::string* AccessToken(const Context& ctx);

}  // namespace corvanesync::platformapi
