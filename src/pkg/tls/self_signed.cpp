/*
 * Creates a CA and a client certificate signed by it, writes the CA certificate and the client's
 * keyfile to disk, and returns both as text. The CA comes first because it has to be loaded as the
 * signer before the client certificate can be made. The first failing step ends the call with its
 * error wrapped; a file written before that stays in place.
 */
#include "pkg/tls/self_signed.h"

#include <openssl/crypto.h>

#include "certificates/certificates.h"
#include "certificates/keyfile.h"
#include "pkg/os/platform.h"

namespace corvanesync::tls {

namespace {

// Wipes a key's text when it goes out of scope, on every return path.
struct WipeOnExit {
  // A reference, so the string must outlive the guard. Declaring the guard after the string's
  // owner ensures that, as locals are destroyed in reverse order.
  std::string& text;
  ~WipeOnExit() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

Result<SelfSignedCerts> GenerateSelfSignedCerts(const std::string& caFilePath, const std::string& keyfilePath) {
  using certificates::CreateCertificateOptions;

  auto ca_pem = certificates::CreateCertificate(
      CreateCertificateOptions{.ValidFor = selfSignedCertificateValidFor, .IsCA = true, .ECDSACurve = "P256"});
  if (!ca_pem) return Fail(errors::Wrap(ca_pem.error(), "Failed to create CA certificate"));
  WipeOnExit wipe_ca_key{ca_pem->Key};

  if (auto written = os::WriteFile(caFilePath, ca_pem->Certificate, 0644); !written) {
    return Fail(errors::Wrapf(written.error(), "Failed to write CA file {}", caFilePath));
  }
  auto ca = certificates::LoadCAFromPEM(ca_pem->Certificate, ca_pem->Key);
  if (!ca) return Fail(errors::Wrap(ca.error(), "Failed to load self-signed certificate"));

  auto client = certificates::CreateCertificate(
      CreateCertificateOptions{.ValidFor = selfSignedCertificateValidFor, .IsClientAuth = true, .ECDSACurve = "P256"},
      &*ca);
  if (!client) return Fail(errors::Wrap(client.error(), "Failed to create certificate for keyfile"));
  WipeOnExit wipe_client_key{client->Key};

  if (auto saved = certificates::SaveKeyFile(client->Certificate, client->Key, keyfilePath); !saved) {
    return Fail(errors::Wrapf(saved.error(), "Failed to write keyfile {}", keyfilePath));
  }
  // The keyfile text is built while the key is still intact; the guards wipe it after the return
  // value exists.
  return SelfSignedCerts{.CACertificate = ca_pem->Certificate,
                         .Keyfile = certificates::KeyFileContent(client->Certificate, client->Key)};
}

}  // namespace corvanesync::tls
