/*
 * Builds the libcurl-backed transports that sync API clients and the cluster layer send their
 * requests through. TLS settings are first turned into a certificate configuration, then combined
 * with common connection limits and an observer that counts connections. A process-wide map keeps
 * one sync API transport per pair of internal flag and TLS settings, so that clients with equal
 * settings share connections. The cluster layer's transport skips that map, and each call for one
 * builds anew.
 */
#include "syncapi/client/http_client.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/metrics/connection_meter.h"
#include "base/utils/base64.h"
#include "syncapi/client/rest_client_impl.h"

namespace corvanesync::syncapi {
namespace {

// Presents a record of the sync API to the certificate builder.
class AuthProxy final : public certificates::TLSAuthentication {
 public:
  explicit AuthProxy(const syncapi::TLSAuthentication& auth) : auth_(auth) {}
  std::string CACertificate() const override { return auth_.CACertificate; }
  std::string ClientCertificate() const override { return auth_.ClientCertificate; }
  std::string ClientKey() const override { return auth_.ClientKey; }

 private:
  // Held by reference, not copied: the record must outlive the proxy. BuildTLSClientConfig keeps
  // to this by using a temporary proxy within a single call.
  const syncapi::TLSAuthentication& auth_;
};

http::TransportOptions BaseOptions(const certificates::TLSClientConfig& tls, metrics::ConnectionObserver* observer) {
  http::TransportOptions options;
  options.tls = tls;
  options.connect_timeout = std::chrono::seconds(30);
  options.tcp_keep_alive = std::chrono::seconds(30);
  options.idle_timeout = std::chrono::seconds(90);
  options.max_idle_connections = 100;
  options.observer = observer;
  return options;
}

// Equal settings give equal texts and different settings different ones:
// every part is base64, which never holds the "_" that joins them.
std::string HashText(const TLSConfig* tls) {
  if (tls == nullptr) return "notls";
  std::string text = base64::Encode(tls->InsecureSkipVerify ? "true" : "false");
  // Empty parts still add their "_", so a TLSAuth with three empty fields gives the flag's text
  // plus "___" and stays distinct from no TLSAuth at all.
  if (tls->TLSAuth) {
    for (const std::string* part :
         {&tls->TLSAuth->ClientKey, &tls->TLSAuth->CACertificate, &tls->TLSAuth->ClientCertificate}) {
      text += '_';
      text += base64::Encode(*part);
    }
  }
  return text;
}

}  // namespace

Result<std::shared_ptr<http::Transport>> NewCorvaneSyncHTTPTransport(const certificates::TLSClientConfig& tls,
                                                                     metrics::ConnectionObserver* observer) {
  http::TransportOptions options = BaseOptions(tls, observer);
  options.http2 = true;
  return http::NewTransport(std::move(options));
}

Result<std::shared_ptr<http::Transport>> NewHTTPTransport(const certificates::TLSClientConfig& tls,
                                                          metrics::ConnectionObserver* observer) {
  return http::NewTransport(BaseOptions(tls, observer));
}

Result<certificates::TLSClientConfig> BuildTLSClientConfig(const TLSConfig* tls) {
  if (tls == nullptr) return certificates::TLSClientConfig{};
  if (!tls->TLSAuth) return certificates::TLSClientConfig{.insecure_skip_verify = tls->InsecureSkipVerify};
  return certificates::CreateTLSConfigFromAuthentication(AuthProxy(*tls->TLSAuth), tls->InsecureSkipVerify);
}

Result<std::shared_ptr<http::Transport>> DefaultCorvaneSyncHTTPClient(const certificates::TLSClientConfig& tls,
                                                                      bool internal) {
  return NewCorvaneSyncHTTPTransport(tls, internal ? &metrics::NewMetricsCorvanesyncInternalTransportConnection()
                                                   : &metrics::NewMetricsCorvanesyncExternalTransportConnection());
}

Result<std::shared_ptr<http::Transport>> SharedCorvaneSyncHTTPClient(bool internal, const TLSConfig* tls) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<http::Transport>> cache;
  // Internal without TLS settings gives "1_notls". With TLSAuth the key contains the client's
  // private key, merely base64 encoded, so it must never be logged.
  const std::string key = std::string(internal ? "1" : "0") + "_" + HashText(tls);
  // Held through the build as well as the lookup: two first callers with the same key cannot each
  // build a transport, but callers with other keys wait meanwhile.
  std::lock_guard lock(mutex);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  // A failure here or in the next step returns before anything is stored, so the next call with
  // these settings tries again.
  auto config = CS_TRY_WRAP(BuildTLSClientConfig(tls), "could not create tls.Config from TLSConfig");
  auto built =
      CS_TRY_WRAP(DefaultCorvaneSyncHTTPClient(config, internal), "could not create tls.Config from TLSConfig");
  cache.emplace(key, built);
  return built;
}

}  // namespace corvanesync::syncapi
