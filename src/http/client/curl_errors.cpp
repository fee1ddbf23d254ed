/*
 * Turns a failed libcurl transfer into the error its caller sees. ReadOutcome copies what the easy
 * handle knows into an Outcome, MapCurlError chooses a network, TLS or end-of-stream error by its
 * code, and UrlError wraps that with the method, the URL and whether the request was written.
 * ReadOutcome has to run before the handle is reset or cleaned up, since the facts it reads go
 * with it.
 */
#include "http/client/curl_errors.h"

#include <cerrno>

#include "http/client/curl_sockets.h"

namespace corvanesync::http::detail {

namespace {

// Changes ASCII letters only: "GET" and "get" both become "Get", and "dial" becomes "Dial".
std::string OpName(std::string_view method) {
  std::string op(method);
  for (size_t i = 0; i < op.size(); ++i) {
    char& c = op[i];
    if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return op;
}

// A non-zero errno wins over libcurl's text, so the cause stays a system error that callers can
// recognise.
Error NetError(std::string_view op, std::string_view call, const Outcome& o) {
  Error inner =
      o.os_errno ? errors::Syscall(call, errors::Errno(static_cast<int>(o.os_errno))) : errors::New(o.message);
  return errors::NetOp(op, "tcp", o.addr, std::move(inner));
}

}  // namespace

Error UrlError(std::string_view method, std::string_view url, Error inner, bool written,
               std::shared_ptr<const ErrorPayload> payload) {
  std::string op = OpName(method);
  // Formatted before inner is replaced or moved below.
  std::string text = fmt::format("{} \"{}\": {}", op, url, inner.Message());
  if (payload) {
    // The redirect payload rides on the inner leaf; the URL node says what was written.
    inner = errors::WithPayload(inner.Message(), std::move(payload));
  }
  return errors::Transparent(ErrorKind::kUrl, std::move(text), std::move(inner), std::make_shared<WriteFacts>(written));
}

Error MapCurlError(const Outcome& o) {
  switch (o.code) {
    case CURLE_COULDNT_CONNECT:
      return NetError("dial", "connect", o);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return errors::NetOp("dial", "tcp", "", errors::Newf("lookup {}: no such host", o.host));
    case CURLE_OPERATION_TIMEDOUT:
      return errors::NetOp("dial", "tcp", o.addr, errors::Timeout("i/o timeout"));
    case CURLE_SEND_ERROR:
      return NetError("write", "write", o);
    case CURLE_RECV_ERROR:
      return NetError("read", "read", o);
    case CURLE_GOT_NOTHING:
      return errors::EndOfStream();
    case CURLE_PARTIAL_FILE:
      return errors::UnexpectedEndOfStream();
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      // A peer that resets the handshake is a reset connection, not a TLS verdict.
      if (o.os_errno == ECONNRESET) return NetError("read", "read", o);
      return errors::Newf("tls: {}", o.message.empty() ? curl_easy_strerror(o.code) : o.message);
    default:
      return errors::Newf("{}: {}", curl_easy_strerror(o.code), o.message);
  }
}

Outcome ReadOutcome(CURL* easy, CURLcode code, const char* errbuf) {
  Outcome o;
  o.code = code;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &o.os_errno);
  // The handle owns this string and the effective URL, so both are copied and neither is freed.
  // The host from curl_url_get is a fresh allocation and needs curl_free.
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
  if (ip && *ip) o.addr = JoinHostPort(ip, port);
  char* eff = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &eff);
  if (eff) o.effective_url = eff;
  if (CURLU* u = curl_url()) {
    if (eff && curl_url_set(u, CURLUPART_URL, eff, 0) == CURLUE_OK) {
      char* host = nullptr;
      if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        o.host = host;
        curl_free(host);
      }
    }
    curl_url_cleanup(u);
  }
  // The buffer stays empty when libcurl has no detail to give; the generic text for the code then
  // stands in, so the message is not blank.
  o.message = errbuf && *errbuf ? errbuf : curl_easy_strerror(code);
  return o;
}

}  // namespace corvanesync::http::detail
