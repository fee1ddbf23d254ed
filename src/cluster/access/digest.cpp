/*
 * Computes digests with OpenSSL and returns them as hex text. Sha256Hex and Sha1Hex work in one
 * call through HexDigest, while Sha256 keeps a context between writes; both ways end in HexText.
 */
#include "cluster/access/digest.h"

#include <openssl/evp.h>

namespace corvanesync::access {
namespace {

std::string HexText(const unsigned char* digest, unsigned int n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: the byte 0xb0 becomes "b0".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

Result<std::string> HexDigest(const EVP_MD* md, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &n, md, nullptr) != 1) {
    return Fail(errors::New("digest failed"));
  }
  return HexText(digest, n);
}

}  // namespace

// Owns the OpenSSL context. ctx must stay declared before ok, whose initializer uses it.
struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Whether the digest started; a failed start shows at the first Write.
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
// Defined here because State is incomplete in the header.
Sha256::~Sha256() = default;

Status Sha256::Write(std::string_view data) {
  if (!state_->ok || EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) {
    return Fail(errors::New("digest failed"));
  }
  return Ok();
}

Result<std::string> Sha256::HexSum() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!state_->ok || EVP_DigestFinal_ex(state_->ctx, digest, &n) != 1) return Fail(errors::New("digest failed"));
  // Finishing uses the context up, so a later Write or HexSum fails.
  state_->ok = false;
  return HexText(digest, n);
}

Result<std::string> Sha256Hex(std::string_view data) { return HexDigest(EVP_sha256(), data); }
Result<std::string> Sha1Hex(std::string_view data) { return HexDigest(EVP_sha1(), data); }

}  // namespace corvanesync::access
