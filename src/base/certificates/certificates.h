// X.509 certificates and private keys created and read by the system itself:
// the sync master's CA for its workers and the agent's access package.
//
// Certificates and keys cross this API as PEM text or as the small handle
// types below; no TLS library type appears here. Every failure is returned
// as an Error with a call stack. No message ever holds key material: texts
// that may hold a key are named by their source, never echoed.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"

namespace corvanesync::certificates {

using Time = std::chrono::system_clock::time_point;

inline constexpr std::chrono::seconds defaultValidFor = std::chrono::hours(24 * 365);
inline constexpr int defaultRSABits = 2048;

// A parsed X.509 certificate. Copies share the parsed form.
class Certificate {
 public:
  // The DER encoding.
  std::string Der() const;
  // One "CERTIFICATE" PEM block, newline-terminated.
  std::string Pem() const;
  // True when basic constraints mark it as a CA.
  bool IsCA() const;
  Time NotBefore() const;
  Time NotAfter() const;
  // The DNS names and e-mail addresses among its subject alternative names,
  // in certificate order.
  std::vector<std::string> DNSNames() const;
  std::vector<std::string> EmailAddresses() const;

  class Impl;
  explicit Certificate(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const Impl& impl() const { return *impl_; }

 private:
  std::vector<std::string> SubjectAltNames(int type) const;
  std::shared_ptr<const Impl> impl_;
};

enum class KeyType { kRSA, kECDSA };

// An RSA or ECDSA private key; a default-constructed key is "no key".
class PrivateKey {
 public:
  PrivateKey() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  KeyType Type() const;
  // One PEM block: "RSA PRIVATE KEY" (PKCS #1) or "EC PRIVATE KEY" (SEC 1).
  Result<std::string> Pem() const;
  // True when both are the same key pair.
  bool Equals(const PrivateKey& other) const;

  class Impl;
  explicit PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// A certificate authority that signs certificates: its chain, own
// certificate first, and its key.
struct CA {
  std::vector<certificates::Certificate> Certificate = {};
  certificates::PrivateKey PrivateKey = {};
};

// Certificates and the key read together from PEM text.
struct KeyPair {
  std::vector<certificates::Certificate> Certificates = {};
  certificates::PrivateKey PrivateKey = {};
};

// A distinguished name, written in the order country, province, locality,
// organization, organizational unit, common name.
struct DistinguishedName {
  std::vector<std::string> Country = {};
  std::vector<std::string> Province = {};
  std::vector<std::string> Locality = {};
  std::vector<std::string> Organization = {};
  std::vector<std::string> OrganizationalUnit = {};
  std::string CommonName = {};
};

struct CreateCertificateOptions {
  // Used unchanged when set; otherwise the common name is CommonName, else
  // the first e-mail address, else the first host, else "CorvaneDB", with
  // organization "CorvaneDB".
  std::optional<DistinguishedName> Subject = std::nullopt;
  std::string CommonName = {};
  // Each entry that parses as an IP address becomes an IP entry of the
  // subject alternative names, any other a DNS name.
  std::vector<std::string> Hosts = {};
  std::vector<std::string> EmailAddresses = {};
  // Kept for callers that set it; validity always starts at creation.
  Time ValidFrom = {};
  // Zero means defaultValidFor.
  std::chrono::seconds ValidFor = std::chrono::seconds(0);
  bool IsCA = false;
  // For TLS clients instead of servers.
  bool IsClientAuth = false;
  // Zero means defaultRSABits; used when ECDSACurve is empty.
  int RSABits = 0;
  // "P224", "P256", "P384" or "P521" for ECDSA; empty for RSA.
  std::string ECDSACurve = {};
};

// A new certificate and its key as PEM text.
struct CertificateAndKeyPEM {
  // The certificate's block, then one block per certificate of the issuing
  // CA's chain.
  std::string Certificate;
  // One "RSA PRIVATE KEY" or "EC PRIVATE KEY" block.
  std::string Key;
};

// Creates a certificate with a fresh key and a random 128-bit serial number,
// valid from now for ValidFor, signed by `ca` or, when null, by itself.
// Key usage is digital signature and key encipherment (plus certificate
// signing for a CA); extended key usage is "any" followed by client or
// server authentication.
// Errors: "Unknown curve '<curve>'", "failed to generate serial number: ...",
// "Failed to create signed certificate: ...", "Failed to create self-signed
// certificate: ...", "Unable to marshal ECDSA private key: ...".
Result<CertificateAndKeyPEM> CreateCertificate(const CreateCertificateOptions& options, const CA* ca = nullptr);

// Reads the "CERTIFICATE" blocks (without PEM headers) of `certificate_text`
// and the first private-key block of `key_text`. `source` names the
// certificate text in "No CERTIFICATE's found in '<source>'"; the texts
// themselves never appear in a message. A missing key gives "No PRIVATE KEY
// found".
Result<KeyPair> LoadFromPEM(std::string_view certificate_text, std::string_view key_text,
                            std::string_view source = "certificate text");

// LoadFromPEM, as a CA that can sign.
Result<CA> LoadCAFromPEM(std::string_view certificate_text, std::string_view key_text,
                         std::string_view source = "CA certificate text");

// Parses a DER private key: PKCS #1 RSA, then PKCS #8 holding RSA or ECDSA,
// then SEC 1 EC. Errors: "tls: found unknown private key type in PKCS#8
// wrapping", "tls: failed to parse private key".
Result<PrivateKey> ParsePrivateKey(std::string_view der);

}  // namespace corvanesync::certificates
