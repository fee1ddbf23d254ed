// Authentication values handed to `Connection::SetAuthentication`.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace corvanesync::driver {

// Unscoped so that the given names stand alone and the values stay integers.
enum AuthenticationType : int {
  AuthenticationTypeBasic = 0,
  AuthenticationTypeJWT = 1,
  AuthenticationTypeRaw = 2,
};

class Authentication {
 public:
  virtual ~Authentication() = default;
  virtual AuthenticationType Type() const = 0;
  // A property of the authentication ("username", "password", "value");
  // the empty string for a property it does not have.
  virtual std::string Get(std::string_view property) const = 0;
};

// User name and password: basic authentication, or (same record) a JWT
// obtained by logging in with them.
class userNameAuthentication final : public Authentication {
 public:
  userNameAuthentication(AuthenticationType type, std::string user_name, std::string password)
      : authType_(type), userName_(std::move(user_name)), password_(std::move(password)) {}
  AuthenticationType Type() const override { return authType_; }
  std::string Get(std::string_view property) const override;

 private:
  AuthenticationType authType_;
  std::string userName_;
  std::string password_;
};

// The whole value of the Authorization header, used as it is.
class rawAuthentication final : public Authentication {
 public:
  explicit rawAuthentication(std::string value) : value_(std::move(value)) {}
  AuthenticationType Type() const override { return AuthenticationTypeRaw; }
  std::string Get(std::string_view property) const override { return property == "value" ? value_ : ""; }

 private:
  std::string value_;
};

std::shared_ptr<const Authentication> BasicAuthentication(std::string user_name, std::string password);
std::shared_ptr<const Authentication> RawAuthentication(std::string value);

}  // namespace corvanesync::driver
