#include "cluster/access/digest.h"

#include <openssl/evp.h>

namespace corvanesync::access {
namespace {

Result<std::string> HexDigest(const EVP_MD* md, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &n, md, nullptr) != 1) {
    return Fail(errors::New("digest failed"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace

Result<std::string> Sha256Hex(std::string_view data) { return HexDigest(EVP_sha256(), data); }
Result<std::string> Sha1Hex(std::string_view data) { return HexDigest(EVP_sha1(), data); }

}  // namespace corvanesync::access
