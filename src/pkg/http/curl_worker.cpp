/*
 * Initializes libcurl for the process and gives an easy handle the options that stay the same for
 * all its requests; Worker::Start sets those that change.
 */
#include "pkg/http/curl_worker.h"

namespace corvanesync::http::detail {

void EnsureCurlGlobal() {
  // A local static is initialized once, and threads that arrive meanwhile wait for it.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

void ApplyBaseOptions(CURL* easy, const TransportOptions& o, SocketTracker* tracker) {
  // Transfers run on many threads, where libcurl's signal-based timeouts must not be used.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.tcp_keep_alive.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.tcp_keep_alive.count()));
  // libcurl reads this and the keep-alive values in seconds, but the connect timeout in
  // milliseconds.
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, o.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  // Otherwise a proxy's answer to CONNECT would reach the header callback like the server's own.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (o.tls.insecure_skip_verify) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!o.tls.root_cas_pem.empty()) {
    // CURL_BLOB_COPY makes libcurl take its own copy, so neither this local nor the options must
    // outlive the call.
    curl_blob blob{const_cast<char*>(o.tls.root_cas_pem.data()), o.tls.root_cas_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    // The given roots are the only trusted ones.
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  if (!o.tls.client_certificate_pem.empty() && !o.tls.client_key_pem.empty()) {
    curl_blob cert{const_cast<char*>(o.tls.client_certificate_pem.data()), o.tls.client_certificate_pem.size(),
                   CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(o.tls.client_key_pem.data()), o.tls.client_key_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
  }
  // Cached connections are closed through these callbacks too, so the tracker must outlive the
  // worker's multi handle.
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &SocketTracker::OpenCallback);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, tracker);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &SocketTracker::CloseCallback);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, tracker);
}

}  // namespace corvanesync::http::detail
