/*
 * Joins the credentials with a colon and lets the encoder append their base64 to a string that
 * already holds the "Basic " prefix.
 */
#include "http/client/basic_auth.h"

#include "base/utils/base64.h"

namespace corvanesync::http {

std::string BasicAuthorization(std::string_view user, std::string_view password) {
  std::string out = "Basic ";
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user).append(":").append(password);
  base64::Append(out, plain);
  return out;
}

}  // namespace corvanesync::http
