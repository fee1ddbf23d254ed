// PEM texts from files an operator names: key files (certificates and a
// private key) and CA certificate files. A pool read is written as PEM
// again and must read back to the same certificates.
#include <string>

#include "base/certificates/keyfile.h"
#include "base/certificates/openssl_handles.h"
#include "base/certificates/tls_config.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvanesync;
  const std::string_view text = fuzz::AsText(data, size);
  (void)certificates::ossl::DecodePemBlocks(text);
  (void)certificates::NewKeyfile(text);
  auto pool = certificates::LoadCertPool(text);
  if (pool && *pool) {
    const std::string written = (*pool)->Pem();
    auto again = certificates::LoadCertPool(written);
    CS_FUZZ_CHECK(again && *again);
    CS_FUZZ_CHECK((*again)->Certificates.size() == (*pool)->Certificates.size());
    CS_FUZZ_CHECK((*again)->Pem() == written);
  }
  return 0;
}
