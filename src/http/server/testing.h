// Helpers for tests that run the server core and the client transport over
// loopback: a server serving on its own thread, and test certificates.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/certificates/certificates.h"
#include "http/server/server.h"

namespace corvanesync::httpserver::testing {

// A server that serves until destroyed.
class ServerThread {
 public:
  explicit ServerThread(ServeFunc handler, ServerOptions options = {}) {
    auto s = Server::Listen(std::move(options), std::move(handler));
    if (!s) throw std::runtime_error(s.error().Message());
    server_ = std::move(*s);
    // Serve fails only when called twice, which this owner never does.
    thread_ = std::jthread([this] { (void)server_->Serve(ctx_.ctx()); });
  }
  ~ServerThread() {
    ctx_.cancel()();
    thread_.join();
  }
  Server& server() { return *server_; }
  std::string Url(std::string_view host, std::string_view path, bool tls = false) const {
    return fmt::format("{}://{}:{}{}", tls ? "https" : "http", host, server_->Port(), path);
  }

 private:
  ScopedContext ctx_{WithCancel(Background())};
  std::unique_ptr<Server> server_;
  std::jthread thread_;
};

// A CA, a server certificate for 127.0.0.1 and localhost, a client
// certificate signed by the CA, and a second CA with its own client.
struct TestPki {
  std::string ca_cert, server_cert, server_key, client_cert, client_key;
  std::string other_ca_cert, other_client_cert, other_client_key;
};

// Made once per process by the system's own certificate code, with ECDSA
// P-256 keys for speed. A failure ends the test program: no TLS test could
// run without them.
inline const TestPki& Pki() {
  static const TestPki pki = [] {
    struct Made {
      certificates::CertificateAndKeyPEM pem;
      certificates::CA ca;
    };
    // A CA when `issuer` is null, else a leaf it signs.
    auto make = [](std::string name, const Made* issuer, bool client_auth = false,
                   std::vector<std::string> hosts = {}) {
      auto pem = certificates::CreateCertificate({.CommonName = std::move(name),
                                                  .Hosts = std::move(hosts),
                                                  .ValidFor = std::chrono::hours(48),
                                                  .IsCA = issuer == nullptr,
                                                  .IsClientAuth = client_auth,
                                                  .ECDSACurve = "P256"},
                                                 issuer ? &issuer->ca : nullptr);
      if (!pem) throw std::runtime_error("test certificate: " + pem.error().Message());
      Made made{.pem = std::move(*pem), .ca = {}};
      if (issuer) return made;
      auto ca = certificates::LoadCAFromPEM(made.pem.Certificate, made.pem.Key);
      if (!ca) throw std::runtime_error("test CA: " + ca.error().Message());
      made.ca = std::move(*ca);
      return made;
    };
    const Made ca = make("ca", nullptr);
    const Made other = make("other", nullptr);
    const Made server = make("server", &ca, false, {"localhost", "127.0.0.1"});
    const Made client = make("client", &ca, true);
    const Made stranger = make("stranger", &other, true);
    return TestPki{.ca_cert = ca.pem.Certificate,
                   .server_cert = server.pem.Certificate,
                   .server_key = server.pem.Key,
                   .client_cert = client.pem.Certificate,
                   .client_key = client.pem.Key,
                   .other_ca_cert = other.pem.Certificate,
                   .other_client_cert = stranger.pem.Certificate,
                   .other_client_key = stranger.pem.Key};
  }();
  return pki;
}

}  // namespace corvanesync::httpserver::testing
