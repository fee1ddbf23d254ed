/*
 * Builds client TLS settings from PEM texts and finds when a configured chain first expires. Text
 * passes through the PEM decoder, the DER parser and the Certificate wrapper, and the settings
 * receive PEM written anew from the parsed objects. Empty CA text is a success without a pool, so
 * callers must tell it apart from a pool and from an error.
 */
#include "base/certificates/tls_config.h"

#include <algorithm>

#include "base/certificates/openssl_handles.h"
#include "base/os/platform.h"
#include "base/utils/strings.h"

namespace corvanesync::certificates {

std::string CertPool::Pem() const {
  std::string out;
  for (const Certificate& c : Certificates) out += c.Pem();
  return out;
}

namespace {

std::vector<Certificate> ParsableCertificates(std::string_view text) {
  std::vector<Certificate> certs;
  for (const ossl::PemBlock& block : ossl::DecodePemBlocks(text)) {
    // A block with PEM headers may have an encrypted body, so it is not treated as plain DER.
    if (block.type != "CERTIFICATE" || block.has_headers) continue;
    if (auto cert = ossl::ParseCertificateDer(block.der)) certs.push_back(ossl::WrapCertificate(std::move(*cert)));
  }
  return certs;
}

// The earliest end of validity among the certificates of `chain` that parse.
std::optional<Time> EarliestNotAfter(std::string_view chain) {
  std::optional<Time> earliest;
  for (const ossl::PemBlock& block : ossl::DecodePemBlocks(chain)) {
    if (block.type != "CERTIFICATE") continue;
    auto cert = ossl::ParseCertificateDer(block.der);
    if (!cert) continue;
    const Time not_after = ossl::WrapCertificate(std::move(*cert)).NotAfter();
    // The first certificate sets the value and later ones can only lower it: ends in 90 and then
    // 10 days give 10.
    earliest = earliest ? std::min(*earliest, not_after) : not_after;
  }
  return earliest;
}

}  // namespace

Result<std::optional<CertPool>> LoadCertPool(std::string_view text) {
  // Only text of length zero counts as unset. A single space goes on to the parser and ends as
  // "Invalid certificate".
  if (text.empty()) return std::optional<CertPool>();
  CertPool pool{.Certificates = ParsableCertificates(text)};
  if (pool.Certificates.empty()) return Fail(errors::New("Invalid certificate"));
  return std::optional<CertPool>(std::move(pool));
}

Result<std::string> ReadCACertificateFile(const std::string& path) {
  auto content = os::ReadFile(path);
  // The system's reason alone: the caller names the file.
  if (!content) return Fail(errors::Errno(os::ErrnoOf(content.error())));
  // This test must come before LoadCertPool, which accepts empty text as success and would let an
  // empty file through.
  if (utils::TrimSpace(*content).empty()) return Fail(errors::New("the file is empty"));
  if (!LoadCertPool(*content)) return Fail(errors::New("the file holds no valid certificate"));
  return std::move(*content);
}

std::optional<Time> GetCertificateExpirationDate(const TLSServerConfig* config) {
  if (config == nullptr) return std::nullopt;
  return EarliestNotAfter(config->certificate_pem);
}

std::optional<Time> GetCertificateExpirationDate(const TLSClientConfig* config) {
  if (config == nullptr) return std::nullopt;
  return EarliestNotAfter(config->client_certificate_pem);
}

Result<TLSClientConfig> CreateTLSConfigFromAuthentication(const TLSAuthentication& auth, bool insecureSkipVerify) {
  TLSClientConfig config{.insecure_skip_verify = insecureSkipVerify};
  const std::optional<CertPool> roots = CS_TRY(LoadCertPool(auth.CACertificate()));
  // Without a pool the field stays empty, which selects the system's roots.
  if (roots) config.root_cas_pem = roots->Pem();

  const std::string certificate = auth.ClientCertificate();
  const std::string key = auth.ClientKey();
  // A certificate without a key, or a key without a certificate, is ignored without an error; the
  // roots are still returned.
  if (certificate.empty() || key.empty()) return config;
  const KeyPair pair = CS_TRY(LoadFromPEM(certificate, key, "client certificate"));
  // EVP_PKEY_eq gives 0 for different keys and negative values for differing types or unsupported
  // comparisons, so only 1 counts as a match. Only the first certificate is compared.
  if (EVP_PKEY_eq(X509_get0_pubkey(ossl::Native(pair.Certificates.front())), ossl::Native(pair.PrivateKey)) != 1) {
    // Called for its side effect: it empties the error queue, and the text is dropped in favour of
    // the fixed message.
    ossl::LastError();
    return Fail(errors::New("tls: private key does not match public key"));
  }
  for (const Certificate& c : pair.Certificates) config.client_certificate_pem += c.Pem();
  config.client_key_pem = CS_TRY(pair.PrivateKey.Pem());
  return config;
}

}  // namespace corvanesync::certificates
