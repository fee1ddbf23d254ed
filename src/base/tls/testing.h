// Test helpers for the access package. Included by tests only.
#pragma once

#include <chrono>

#include "base/certificates/certificates.h"
#include "base/certificates/keyfile.h"
#include "base/tls/self_signed.h"

namespace corvanesync::tls::testing {

// A package as GenerateSelfSignedCerts makes it, but whose two certificates
// expired an hour ago: what a migration older than their validity holds.
inline SelfSignedCerts ExpiredSelfSignedCerts() {
  using certificates::CreateCertificateOptions;
  constexpr auto expired = -std::chrono::seconds(std::chrono::hours(1));
  auto caPEM = certificates::CreateCertificate({.ValidFor = expired, .IsCA = true, .ECDSACurve = "P256"}).value();
  auto ca = certificates::LoadCAFromPEM(caPEM.Certificate, caPEM.Key).value();
  auto client =
      certificates::CreateCertificate({.ValidFor = expired, .IsClientAuth = true, .ECDSACurve = "P256"}, &ca).value();
  return {.CACertificate = caPEM.Certificate, .Keyfile = certificates::KeyFileContent(client.Certificate, client.Key)};
}

}  // namespace corvanesync::tls::testing
