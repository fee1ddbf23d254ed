#include "base/certificates/keyfile.h"

#include "base/certificates/openssl_handles.h"
#include "base/os/platform.h"
#include "base/utils/strings.h"

namespace corvanesync::certificates {

std::string KeyFileContent(std::string_view certificate_text, std::string_view key_text) {
  std::string content(utils::TrimSpace(certificate_text));
  content += '\n';
  content += utils::TrimSpace(key_text);
  return content;
}

Result<Keyfile> NewKeyfile(std::string_view content) {
  Keyfile keyfile;
  bool have_key = false;
  for (const ossl::PemBlock& block : ossl::DecodePemBlocks(content)) {
    if (block.type == "CERTIFICATE") {
      keyfile.Certificate.push_back(block.der);
    } else if (!have_key && ossl::IsPrivateKeyType(block.type)) {
      have_key = true;
      keyfile.PrivateKey = CS_TRY(ParsePrivateKey(block.der));
    }
  }
  return keyfile;
}

Result<Keyfile> LoadKeyFile(const std::string& path) {
  const std::string content = CS_TRY(os::ReadFile(path));
  return CS_TRY(NewKeyfile(content));
}

Status SaveKeyFile(std::string_view certificate_text, std::string_view key_text, const std::string& filename) {
  if (const size_t slash = filename.rfind('/'); slash != std::string::npos && slash > 0) {
    // A directory that cannot be made shows as the write's own error.
    (void)os::MkdirAll(filename.substr(0, slash), 0755);
  }
  CS_CHECK(os::WriteFile(filename, KeyFileContent(certificate_text, key_text), 0600));
  return Ok();
}

Result<std::string> ExtractCACertificateFromKeyFile(const std::string& path) {
  const std::string content = CS_TRY(os::ReadFile(path));
  std::string result;
  bool found = false;
  for (const ossl::PemBlock& block : ossl::DecodePemBlocks(content)) {
    if (block.type != "CERTIFICATE") continue;
    found = true;
    const Certificate cert = ossl::WrapCertificate(CS_TRY(ossl::ParseCertificateDer(block.der)));
    if (cert.IsCA()) result += cert.Pem();
  }
  if (!found) return Fail(errors::Newf("No certificates found in {}", path));
  return result;
}

}  // namespace corvanesync::certificates
