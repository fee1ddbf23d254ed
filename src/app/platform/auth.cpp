/*
 * Keeps the access token as a context value under one file-local key, which the setter and the
 * getter share.
 */
#include "app/platform/auth.h"

namespace corvanesync::platformapi {
namespace {

const ContextKey<std::string> kAccessTokenKey{"platform.access-token"};

}  // namespace

Context WithAccessToken(const Context& ctx, std::string token) {
  return WithValue(ctx, kAccessTokenKey, std::move(token));
}

const std::string* AccessToken(const Context& ctx) { return ctx.Value(kAccessTokenKey); }

}  // namespace corvanesync::platformapi
