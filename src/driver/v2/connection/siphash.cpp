#include "driver/v2/connection/siphash.h"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace corvanesync::connection {

namespace {

struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// The algorithm is fetched once; the context is per thread, since one
// context cannot be used by two threads at once. Setting the key anew for
// each hash is cheap for SipHash (four words).
EVP_MAC_CTX* ThreadContext() {
  static const std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr));
  if (!mac) return nullptr;
  thread_local const std::unique_ptr<EVP_MAC_CTX, MacFree> ctx(EVP_MAC_CTX_new(mac.get()));
  return ctx.get();
}

}  // namespace

Result<uint64_t> SipHash24(const SipKey& key, std::string_view data) {
  EVP_MAC_CTX* ctx = ThreadContext();
  if (ctx == nullptr) return Fail(errors::New("siphash: the SIPHASH MAC is not available"));
  unsigned int size = 8;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  unsigned char tag[8];
  size_t length = 0;
  if (EVP_MAC_init(ctx, key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(ctx, tag, &length, sizeof(tag)) != 1 || length != sizeof(tag)) {
    return Fail(errors::New("siphash: computing the tag failed"));
  }
  uint64_t out = 0;
  for (int i = 7; i >= 0; --i) out = (out << 8) | tag[i];
  return out;
}

}  // namespace corvanesync::connection
