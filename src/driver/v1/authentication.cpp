/*
 * Answers property lookups for name-and-password credentials and builds the shared, read-only
 * authentication values; a lookup of a property other than "username" or "password", "value"
 * included, gives the empty string here.
 */
#include "driver/v1/authentication.h"

namespace corvanesync::driver {

std::string userNameAuthentication::Get(std::string_view property) const {
  if (property == "username") return userName_;
  if (property == "password") return password_;
  return "";
}

std::shared_ptr<const Authentication> BasicAuthentication(std::string user_name, std::string password) {
  return std::make_shared<userNameAuthentication>(AuthenticationTypeBasic, std::move(user_name), std::move(password));
}

std::shared_ptr<const Authentication> RawAuthentication(std::string value) {
  return std::make_shared<rawAuthentication>(std::move(value));
}

}  // namespace corvanesync::driver
