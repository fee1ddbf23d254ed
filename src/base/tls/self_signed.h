// The agent's TLS access package: a CA of its own and a client certificate
// signed by it, with which the platform reaches the agent.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace corvanesync::tls {

// The validity of both certificates of the access package.
inline constexpr std::chrono::seconds selfSignedCertificateValidFor = std::chrono::hours(24 * 90);

struct SelfSignedCerts {
  // The CA certificate's PEM block, as written to the CA file.
  std::string CACertificate = {};
  // Exactly the bytes written to the key file: client certificate, CA
  // certificate, client key (SEC 1 "EC PRIVATE KEY").
  std::string Keyfile = {};
};

// Creates a P-256 CA and a P-256 client certificate signed by it, both valid
// 90 days with the default subject; writes the CA certificate (without its
// key) to `caFilePath` (0644) and the client's key file to `keyfilePath`
// (0600). The CA's key is kept nowhere. Each failure names its step:
// "Failed to create CA certificate: ...", "Failed to write CA file <path>:
// ...", "Failed to load self-signed certificate: ...", "Failed to create
// certificate for keyfile: ...", "Failed to write keyfile <path>: ...".
Result<SelfSignedCerts> GenerateSelfSignedCerts(const std::string& caFilePath, const std::string& keyfilePath);

// Whether a stored access package is whole: the CA certificate is a CA,
// the key file's first certificate is signed by it and its private key
// belongs to that certificate. The validity dates are not looked at: a
// running replication holds the package it was started with, whatever its
// age. Errors name what is wrong, never the key.
Status CheckSelfSignedCerts(std::string_view caCertificate, std::string_view keyfile);

}  // namespace corvanesync::tls
