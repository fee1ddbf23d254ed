#include "base/tls/self_signed.h"

#include <openssl/crypto.h>

#include "base/certificates/certificates.h"
#include "base/certificates/keyfile.h"
#include "base/certificates/openssl_handles.h"
#include "base/os/platform.h"

namespace corvanesync::tls {

namespace {

// Wipes a key's text when it goes out of scope, on every return path.
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

Result<SelfSignedCerts> GenerateSelfSignedCerts(const std::string& caFilePath, const std::string& keyfilePath) {
  using certificates::CreateCertificateOptions;

  auto ca_pem = CS_TRY_WRAP(certificates::CreateCertificate(CreateCertificateOptions{
                                .ValidFor = selfSignedCertificateValidFor, .IsCA = true, .ECDSACurve = "P256"}),
                            "Failed to create CA certificate");
  WipeOnExit wipe_ca_key{ca_pem.Key};

  CS_CHECK_WRAPF(os::WriteFile(caFilePath, ca_pem.Certificate, 0644), "Failed to write CA file {}", caFilePath);
  auto ca = CS_TRY_WRAP(certificates::LoadCAFromPEM(ca_pem.Certificate, ca_pem.Key),
                        "Failed to load self-signed certificate");

  auto client =
      CS_TRY_WRAP(certificates::CreateCertificate(
                      CreateCertificateOptions{
                          .ValidFor = selfSignedCertificateValidFor, .IsClientAuth = true, .ECDSACurve = "P256"},
                      &ca),
                  "Failed to create certificate for keyfile");
  WipeOnExit wipe_client_key{client.Key};

  CS_CHECK_WRAPF(certificates::SaveKeyFile(client.Certificate, client.Key, keyfilePath), "Failed to write keyfile {}",
                 keyfilePath);
  return SelfSignedCerts{.CACertificate = ca_pem.Certificate,
                         .Keyfile = certificates::KeyFileContent(client.Certificate, client.Key)};
}

Status CheckSelfSignedCerts(std::string_view caCertificate, std::string_view keyfile) {
  // The CA file holds no key, which LoadFromPEM would want: read its blocks.
  std::vector<certificates::Certificate> caCerts;
  for (const auto& block : certificates::ossl::DecodePemBlocks(caCertificate)) {
    if (block.type != "CERTIFICATE") continue;
    auto cert = CS_TRY_WRAP(certificates::ossl::ParseCertificateDer(block.der), "CA file holds no valid certificate");
    caCerts.push_back(certificates::ossl::WrapCertificate(std::move(cert)));
  }
  if (caCerts.empty()) return Fail(errors::New("CA file holds no certificate"));
  const certificates::Certificate& caCert = caCerts.front();
  if (!caCert.IsCA()) return Fail(errors::New("CA file's certificate is no CA"));

  auto client = CS_TRY_WRAP(certificates::LoadFromPEM(keyfile, keyfile, "key file"), "key file is not usable");
  const certificates::Certificate& clientCert = client.Certificates.front();
  if (X509_verify(certificates::ossl::Native(clientCert), X509_get0_pubkey(certificates::ossl::Native(caCert))) != 1) {
    certificates::ossl::LastError();
    return Fail(errors::New("client certificate is not signed by the CA"));
  }
  if (EVP_PKEY_eq(X509_get0_pubkey(certificates::ossl::Native(clientCert)),
                  certificates::ossl::Native(client.PrivateKey)) != 1) {
    return Fail(errors::New("key file's private key does not belong to its certificate"));
  }
  return Ok();
}

}  // namespace corvanesync::tls
