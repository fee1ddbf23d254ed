/*
 * Encrypts short texts with AES-256-GCM under a key derived from a secret, and opens them again.
 * New derives the key through HkdfSha256, Seal produces a prefix followed by base64, and Open
 * reverses that after IsSealedText has recognized the prefix. The base64 part holds nonce,
 * ciphertext and tag in that order, and both sides compute their offsets from the two size
 * constants. The context passed to Seal is not stored, so Open must be given the same one.
 */
#include "cluster/access/sealing.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <memory>

#include "base/certificates/openssl_handles.h"
#include "base/utils/base64.h"
#include "base/utils/random_text.h"

namespace corvanesync::access {
namespace {

constexpr size_t kSealNonceSize = 12;
constexpr size_t kSealTagSize = 16;

struct sealCipherFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using sealCipherPtr = std::unique_ptr<EVP_CIPHER_CTX, sealCipherFree>;

const unsigned char* sealBytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Call it right after the failing OpenSSL call, since it adds the library's last error to the
// text.
Error sealFailure(std::string_view what) { return errors::Newf("{}: {}", what, certificates::ossl::LastError()); }

}  // namespace

bool IsSealedText(std::string_view text) { return text.starts_with(sealedTextPrefix); }

// The info text separates uses: one secret with two different infos gives unrelated keys. No salt
// is passed, so equal inputs give equal output. HKDF with SHA-256 yields at most 255 * 32 = 8160
// bytes, and a longer request fails.
Result<std::string> HkdfSha256(std::string_view secret, std::string_view info, size_t length) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), &EVP_KDF_free);
  if (!kdf) return Fail(sealFailure("HKDF unavailable"));
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), &EVP_KDF_CTX_free);
  if (!ctx) return Fail(sealFailure("HKDF unavailable"));
  // A writable array because the parameter constructor takes a non-const pointer; the size 0 given
  // with it makes OpenSSL measure the string.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  std::string out(length, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) != 1) {
    return Fail(sealFailure("HKDF failed"));
  }
  return out;
}

Result<SecretSealer> SecretSealer::New(std::string_view secret, std::string_view label) {
  if (secret.empty()) return Fail(errors::New("no secret to derive a sealing key from"));
  // AES-256 takes a key of exactly 32 bytes.
  std::string key = CS_TRY(HkdfSha256(secret, label, 32));
  SecretSealer sealer;
  std::copy(key.begin(), key.end(), sealer.key_.begin());
  // The sealer has its own copy by now, so this one is wiped. OPENSSL_cleanse is used because a
  // compiler may drop a plain overwrite of memory that is not read again.
  OPENSSL_cleanse(key.data(), key.size());
  return sealer;
}

SecretSealer::~SecretSealer() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<std::string> SecretSealer::Seal(std::string_view plain, std::string_view context) const {
  // Five bytes of text make 12 + 5 + 16 = 33 raw bytes.
  std::string raw(kSealNonceSize + plain.size() + kSealTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(raw.data());
  auto* sealed = nonce + kSealNonceSize;
  // A fresh nonce for each call: GCM loses its protection when a nonce repeats under one key. It
  // also makes equal texts seal differently.
  CS_CHECK(utils::RandomBytes({nonce, kSealNonceSize}));
  sealCipherPtr c(EVP_CIPHER_CTX_new());
  int n = 0;
  // The order is fixed: key and nonce, context, text, final step, tag. The update without an
  // output buffer feeds the context in as authenticated but unencrypted data. GCM does not pad, so
  // the ciphertext is as long as the text and the tag belongs right behind it.
  if (!c || EVP_EncryptInit_ex2(c.get(), EVP_aes_256_gcm(), key_.data(), nonce, nullptr) != 1 ||
      EVP_EncryptUpdate(c.get(), nullptr, &n, sealBytes(context), static_cast<int>(context.size())) != 1 ||
      EVP_EncryptUpdate(c.get(), sealed, &n, sealBytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), sealed + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kSealTagSize), sealed + plain.size()) != 1) {
    return Fail(sealFailure("sealing failed"));
  }
  std::string out(sealedTextPrefix);
  base64::Append(out, raw);
  return out;
}

Result<std::string> SecretSealer::Open(std::string_view text, std::string_view context) const {
  if (!IsSealedText(text)) return Fail(errors::New("not a sealed value"));
  std::string raw;
  size_t bad = 0;
  // The minimum of 28 bytes keeps the subtraction below from wrapping around. Exactly 28 is valid
  // and opens to an empty text.
  if (!base64::Decode(text.substr(sealedTextPrefix.size()), raw, bad) || raw.size() < kSealNonceSize + kSealTagSize) {
    return Fail(errors::New("damaged sealed value"));
  }
  const auto* nonce = reinterpret_cast<const unsigned char*>(raw.data());
  const auto* sealed = nonce + kSealNonceSize;
  const size_t size = raw.size() - kSealNonceSize - kSealTagSize;
  std::string plain(size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  sealCipherPtr c(EVP_CIPHER_CTX_new());
  int n = 0;
  // The expected tag has to be set before the final step, because that step compares it.
  const bool opened =
      c && EVP_DecryptInit_ex2(c.get(), EVP_aes_256_gcm(), key_.data(), nonce, nullptr) == 1 &&
      EVP_DecryptUpdate(c.get(), nullptr, &n, sealBytes(context), static_cast<int>(context.size())) == 1 &&
      EVP_DecryptUpdate(c.get(), out, &n, sealed, static_cast<int>(size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kSealTagSize),
                          const_cast<unsigned char*>(sealed + size)) == 1 &&
      EVP_DecryptFinal_ex(c.get(), out + n, &n) == 1;
  if (!opened) {
    // Decryption fills the buffer before the tag is checked, so unverified text is wiped here and
    // never returned.
    OPENSSL_cleanse(plain.data(), plain.size());
    // The tag check leaves nothing worth telling in the queue.
    (void)certificates::ossl::LastError();
    // A wrong key, a different context and altered bytes all end here, as the tag check cannot
    // tell them apart.
    return Fail(errors::New("sealed value does not open with this key"));
  }
  return plain;
}

}  // namespace corvanesync::access
