// Test helpers: OpenSSL's own view of generated certificates, and a real
// TLS handshake over loopback. Included by tests only.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/certificates/openssl_handles.h"
#include "base/certificates/tls_config.h"
#include "base/os/test_util.h"

namespace corvanesync::certificates::testing {

// Every certificate of a PEM text, parsed by OpenSSL.
inline std::vector<ossl::X509Ptr> ParseAll(std::string_view pem) {
  std::vector<ossl::X509Ptr> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(x);
  BIO_free(bio);
  ERR_clear_error();
  return out;
}

inline ossl::PKeyPtr ParseKey(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  ossl::PKeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  ERR_clear_error();
  return key;
}

// The PEM block types of a text, in order.
inline std::vector<std::string> BlockTypes(std::string_view pem) {
  std::vector<std::string> types;
  for (const auto& block : ossl::DecodePemBlocks(pem)) types.push_back(block.type);
  return types;
}

// X509_verify_cert of `leaf` against the trusted `roots`, with `chain` as
// untrusted intermediates, for `purpose` (X509_PURPOSE_*). Returns the
// verification error string, "" when the chain verifies.
inline std::string VerifyChain(X509* leaf, const std::vector<X509*>& roots, const std::vector<X509*>& chain,
                               int purpose) {
  X509_STORE* store = X509_STORE_new();
  for (X509* r : roots) X509_STORE_add_cert(store, r);
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (X509* c : chain) sk_X509_push(untrusted, c);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, untrusted);
  X509_STORE_CTX_set_purpose(ctx, purpose);
  const int ok = X509_verify_cert(ctx);
  std::string result = ok == 1 ? "" : X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  ERR_clear_error();
  return result;
}

// The extended key usages of a certificate as NIDs, in order.
inline std::vector<int> ExtendedKeyUsages(X509* cert) {
  std::vector<int> nids;
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
  for (int i = 0; eku != nullptr && i < sk_ASN1_OBJECT_num(eku); ++i) {
    nids.push_back(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i)));
  }
  EXTENDED_KEY_USAGE_free(eku);
  return nids;
}

// Seconds between notBefore and notAfter.
inline long ValiditySeconds(X509* cert) {
  int days = 0;
  int secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
  return days * 86400L + secs;
}

// Loads a certificate chain (leaf first) and key into an SSL_CTX.
inline bool UseChain(SSL_CTX* ctx, std::string_view chain_pem, std::string_view key_pem) {
  auto chain = ParseAll(chain_pem);
  auto key = ParseKey(key_pem);
  if (chain.empty() || !key) return false;
  if (SSL_CTX_use_certificate(ctx, chain[0].get()) != 1) return false;
  for (size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) return false;
  }
  return SSL_CTX_use_PrivateKey(ctx, key.get()) == 1 && SSL_CTX_check_private_key(ctx) == 1;
}

inline void TrustAll(SSL_CTX* ctx, std::string_view pem) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (auto& cert : ParseAll(pem)) X509_STORE_add_cert(store, cert.get());
}

struct HandshakeResult {
  bool server_accepted = false;
  // The server's verification verdict on the client certificate.
  std::string server_verify = {};
  bool client_connected = false;
  // A byte the client read back from the server after the handshake.
  bool client_got_reply = false;
};

// One TLS connection over 127.0.0.1: a server that demands a client
// certificate issued by `client_cas_pem`, and a client built from
// `client` alone. Socket timeouts bound every step.
inline HandshakeResult Handshake(const TLSServerConfig& server, const TLSClientConfig& client) {
  HandshakeResult result;
  os::testing::LoopbackListener listener(1);
  const timeval timeout{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(listener.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  std::jthread server_thread([&] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    UseChain(ctx, server.certificate_pem, server.key_pem);
    TrustAll(ctx, server.client_cas_pem);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    const os::UniqueFd conn = listener.Accept();
    if (const int fd = conn.get(); fd >= 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      result.server_accepted = SSL_accept(ssl) == 1;
      const long verify = SSL_get_verify_result(ssl);
      result.server_verify = verify == X509_V_OK ? "" : X509_verify_cert_error_string(verify);
      if (result.server_accepted) SSL_write(ssl, "k", 1);
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    SSL_CTX_free(ctx);
    ERR_clear_error();
  });

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!client.client_certificate_pem.empty()) UseChain(ctx, client.client_certificate_pem, client.client_key_pem);
  TrustAll(ctx, client.root_cas_pem);
  SSL_CTX_set_verify(ctx, client.insecure_skip_verify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  os::UniqueFd conn = os::testing::ConnectLoopback(listener.port());
  const int fd = conn.get();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (conn.valid()) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set1_host(ssl, "127.0.0.1");
    result.client_connected = SSL_connect(ssl) == 1;
    // Under TLS 1.3 the server judges the client certificate after the
    // client's handshake ends; a reply shows that it was accepted.
    char byte = 0;
    result.client_got_reply = result.client_connected && SSL_read(ssl, &byte, 1) == 1 && byte == 'k';
    SSL_free(ssl);
  }
  conn.reset();
  SSL_CTX_free(ctx);
  server_thread.join();
  ERR_clear_error();
  return result;
}

}  // namespace corvanesync::certificates::testing
