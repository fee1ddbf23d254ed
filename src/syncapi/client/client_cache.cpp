/*
 * Hands out shared REST clients, building one only when no earlier call made the same choices.
 * GetClient hashes those choices into a key, looks it up under the lock and, on a miss, builds,
 * marks and stores a client.
 */
#include "syncapi/client/client_cache.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "syncapi/errors.h"

namespace corvanesync::syncapi {
namespace {

std::string Sha1Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha1(), nullptr) != 1) n = 0;
  std::string out;
  // Two digits per byte with a leading zero, so byte 10 becomes "0a" and a SHA-1 digest 40
  // characters.
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

}  // namespace

AuthenticationConfig createAuthenticationConfig(const Authentication& auth) {
  AuthenticationConfig config;
  if (!auth.Username.empty()) {
    config.UserName = auth.Username;
    config.Password = auth.Password;
  } else if (!auth.JWTSecret.empty()) {
    config.JWTSecret = auth.JWTSecret;
  } else {
    // The last resort, taken without a check, so the bearer token may be empty.
    config.BearerToken = auth.TLSAuthentication.ClientToken;
  }
  return config;
}

Result<std::shared_ptr<API>> ClientCache::GetClient(const EndpointsCreator& source, const Authentication& auth,
                                                    bool insecureSkipVerify) {
  Endpoint endpoints = source.GetEndpoints();
  if (endpoints.IsEmpty()) return Fail(errors::Wrap(PreconditionFailedError(), "no endpoints configured"));
  // Must be computed before `endpoints` is moved into the client below. Endpoints are joined in
  // their given order, so the same ones in another order give another key.
  const std::string key = Sha1Hex(fmt::format("{}:{}:{}:{}", fmt::join(endpoints, ","), auth.String(),
                                              source.UseFixedEndpoints(), insecureSkipVerify));
  // Held from the lookup to the insertion, so two callers with the same key cannot both build a
  // client.
  std::lock_guard lock(mutex_);
  if (auto it = clients_.find(key); it != clients_.end()) return it->second;
  const TLSConfig tls{.InsecureSkipVerify = insecureSkipVerify, .TLSAuth = auth.TLSAuthentication};
  auto client = NewCorvaneSyncClient(std::move(endpoints), source.UseFixedEndpoints(), source.IsInternal(), &tls,
                                     createAuthenticationConfig(auth));
  // A failure is not stored, so the next call with the same choices tries again.
  if (!client) {
    return Fail(
        errors::Wrap(errors::Wrap(client.error(), source.IsInternal() ? "can not create internal corvanesync client"
                                                                      : "can not create external corvanesync client"),
                     "can not create client"));
  }
  (*client)->SetShared();
  clients_.emplace(key, *client);
  return *client;
}

}  // namespace corvanesync::syncapi
