// OpenSSL ownership and PEM helpers shared by the certificate code, the
// access-package generator and their tests. Internal: keep this header out
// of public headers so that OpenSSL stays out of widely included code.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/certificates/certificates.h"
#include "base/errors/error.h"

namespace corvanesync::certificates::ossl {

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The text of the oldest queued OpenSSL error, or `fallback` when the queue
// is empty. Clears the queue, so a later failure does not report a stale
// reason.
std::string LastError(std::string_view fallback = "unknown error");

// One decoded PEM block.
struct PemBlock {
  std::string type;
  bool has_headers = false;
  std::string der;
};

// Every PEM block of `text`, in order. Text outside blocks is ignored;
// decoding stops at the first block that is not well formed.
std::vector<PemBlock> DecodePemBlocks(std::string_view text);

// Whether a block of this type holds a private key: "PRIVATE KEY" or any
// type ending in " PRIVATE KEY".
bool IsPrivateKeyType(std::string_view type);

// Parses one DER certificate; trailing bytes are an error.
Result<X509Ptr> ParseCertificateDer(std::string_view der);

// The native handles behind the value types (shared, never null for a
// valid value).
X509* Native(const Certificate& cert);
EVP_PKEY* Native(const PrivateKey& key);

Certificate WrapCertificate(X509Ptr cert);
PrivateKey WrapPrivateKey(PKeyPtr key);

}  // namespace corvanesync::certificates::ossl
