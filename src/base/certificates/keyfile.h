// Key files: a certificate chain and its private key together in one text
// file of PEM blocks, readable by its owner only (0600):
//
//   <certificate text, trimmed: the certificate, then its CA chain>
//   "\n"
//   <private-key text, trimmed: one EC or RSA private-key block>
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/certificates/certificates.h"
#include "base/errors/error.h"

namespace corvanesync::certificates {

// A key file as read: the certificates' DER blocks in file order and the
// private key (a null key when the file holds none).
struct Keyfile {
  std::vector<std::string> Certificate = {};
  certificates::PrivateKey PrivateKey = {};
};

// Reads key-file content: "CERTIFICATE" blocks in order, the first private-key
// block parsed. A file without key or without certificate is not an error;
// an unparsable key is.
Result<Keyfile> NewKeyfile(std::string_view content);

// Reads the file at `path` and applies NewKeyfile.
Result<Keyfile> LoadKeyFile(const std::string& path);

// Writes the key-file form of the two texts to `filename` with permissions
// 0600 (also when the file already existed), creating its directory (0755)
// when missing.
Status SaveKeyFile(std::string_view certificate_text, std::string_view key_text, const std::string& filename);

// The key-file content that SaveKeyFile writes.
std::string KeyFileContent(std::string_view certificate_text, std::string_view key_text);

// The CA certificates of the key file at `path`, each as its PEM block, in
// file order; empty when none is a CA. Errors: "No certificates found in
// <path>" when the file holds no certificate, or a parse error.
Result<std::string> ExtractCACertificateFromKeyFile(const std::string& path);

}  // namespace corvanesync::certificates
