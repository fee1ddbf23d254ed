/*
 * Splits PEM text into decoded blocks, parses DER bytes into owned certificates and takes failure
 * reasons from OpenSSL's per-thread error queue. Certificate loading decodes the text first, picks
 * blocks by type and then parses their DER. Reading a reason empties the queue, as does reaching
 * the end of the PEM text.
 */
#include "base/certificates/openssl_handles.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace corvanesync::certificates::ossl {

std::string LastError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::vector<PemBlock> DecodePemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  if (!bio) return blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio_ex(bio.get(), &name, &header, &data, &length, PEM_FLAG_SECURE) != 1) break;
    // The block is copied before the buffers are released. The length is passed explicitly because
    // DER may contain zero bytes.
    blocks.push_back(PemBlock{.type = name,
                              .has_headers = header != nullptr && header[0] != '\0',
                              .der = std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length))});
    // Blocks may hold keys: the secure heap wipes them on release.
    OPENSSL_secure_free(name);
    OPENSSL_secure_free(header);
    OPENSSL_secure_clear_free(data, static_cast<size_t>(length));
  }
  // The end of the text shows up as a "no start line" error.
  ERR_clear_error();
  return blocks;
}

bool IsPrivateKeyType(std::string_view type) { return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY"); }

Result<X509Ptr> ParseCertificateDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return Fail(errors::Newf("x509: malformed certificate: {}", LastError()));
  // d2i_X509 moves p past the bytes it consumed. A 500-byte certificate in a 503-byte input leaves
  // p three bytes short of the end and is refused.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Fail(errors::New("x509: trailing data"));
  }
  return cert;
}

}  // namespace corvanesync::certificates::ossl
