/*
 * Builds a cluster client from a list of endpoints and the caller's credentials. The CA
 * certificate goes into the transport, while the credentials go into a provider that the client
 * consults for the JWT secret, user name and password.
 */
#include "app/migration/local_cluster.h"

#include <mutex>

#include "cluster/access/errors.h"
#include "cluster/service/client.h"

namespace corvanesync::migration {
namespace {

// Owns a copy of the credentials, so the caller's object need not outlive the client. The mutex
// covers the JWT secret, the one value that can be replaced after construction; the user name and
// password have no setter here and are read without it.
class authenticationProvider final : public access::ClientAuthProvider {
 public:
  explicit authenticationProvider(syncapi::Authentication auth) : auth_(std::move(auth)) {}
  std::string GetJWTSecret() const override {
    std::lock_guard lock(mu_);
    return auth_.GetJWTSecret();
  }
  std::string GetPassword() const override { return auth_.GetPassword(); }
  std::string GetUserName() const override { return auth_.GetUserName(); }
  void SetJWTSecret(std::string secret) override {
    std::lock_guard lock(mu_);
    auth_.SetJWTSecret(std::move(secret));
  }

 private:
  mutable std::mutex mu_;
  syncapi::Authentication auth_;
};

}  // namespace

Result<std::shared_ptr<access::Client>> InitLocalClusterConnection(const std::vector<std::string>& endpoints,
                                                                   const syncapi::Authentication& auth) {
  auto transport = CS_TRY_WRAP(cluster::NewClusterTransport(auth.TLSAuthentication.CACertificate, nullptr),
                               "can not create certificate");
  auto c = access::InitCorvaneDBClient({.Auth = std::make_shared<authenticationProvider>(auth),
                                        .TryReAuth = false,
                                        .Endpoints = endpoints,
                                        .Transport = transport});
  if (!c) return Fail(access::DescribeError(c.error()));
  return *c;
}

}  // namespace corvanesync::migration
