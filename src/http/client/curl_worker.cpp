#include "http/client/curl_worker.h"

#include <cstring>

#include "base/utils/strings.h"
#include "http/client/curl_proxy.h"

namespace corvanesync::http::detail {

void EnsureCurlGlobal() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

void ApplyBaseOptions(CURL* easy, const TransportOptions& o, SocketTracker* tracker) {
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A path goes out as the caller built it: libcurl would otherwise resolve
  // "." and ".." segments and send a request for another resource.
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.tcp_keep_alive.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.tcp_keep_alive.count()));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, o.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // An https proxy's own TLS connection is held to the same minimum as the
  // connection to the server: it carries the same requests.
  if (o.tls.min_version) {
    const long version =
        *o.tls.min_version == certificates::TLSVersion::kTLS13 ? CURL_SSLVERSION_TLSv1_3 : CURL_SSLVERSION_TLSv1_2;
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, version);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSLVERSION, version);
  }
  if (o.tls.insecure_skip_verify) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!o.tls.root_cas_pem.empty()) {
    curl_blob blob{const_cast<char*>(o.tls.root_cas_pem.data()), o.tls.root_cas_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    // The given roots are the only trusted ones.
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  if (!o.proxy_root_cas_pem.empty()) {
    curl_blob blob{const_cast<char*>(o.proxy_root_cas_pem.data()), o.proxy_root_cas_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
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
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &SocketTracker::OpenCallback);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, tracker);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &SocketTracker::CloseCallback);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, tracker);
}

Worker::Worker(const TransportOptions& o, SocketTracker* t, CURLSH* share)
    : tracker(t), observed(o.observer != nullptr) {
  multi = curl_multi_init();
  // The worker's own cache holds every connection it made, whichever host.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(std::max(o.max_idle_connections, 1)));
  easy = curl_easy_init();
  ApplyBaseOptions(easy, o, t);
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Worker::HeaderCallback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Worker::WriteCallback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Worker::PrereqCallback);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
}

Worker::~Worker() {
  // Their transfers are in this worker's multi handle.
  parked.clear();
  if (in_multi) curl_multi_remove_handle(added_to, easy);
  curl_easy_cleanup(easy);
  // Closes the worker's cached connections.
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
}

bool Worker::Serves(std::string_view origin) const {
  return std::find(origins.begin(), origins.end(), origin) != origins.end();
}

void Worker::NoteOrigin(std::string_view origin) {
  if (!origins.empty() && origins.back() == origin) return;
  std::erase(origins, origin);
  if (origins.size() >= 8) origins.erase(origins.begin());
  origins.emplace_back(origin);
}

bool Worker::Start(const Request& req, bool stream, CURLM* into) {
  method = req.method;
  url = req.url;
  redirect = req.redirect;
  streaming = stream;
  mark_json = req.mark_json && !stream;
  status = 0;
  header.clear();
  data.clear();
  taken = 0;
  marks = {};
  header_ready = done = paused = written = false;
  result = CURLE_OK;
  errbuf[0] = '\0';

  CURL* e = easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  ApplyEnvironmentProxy(e, req.url);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.redirect == RedirectPolicy::kFollow ? 1L : 0L);
  // Back to a plain GET; then what this request needs on top.
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
  const std::string& m = req.method;
  bool sends_body = !req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m != "GET" || sends_body) {
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (sends_body) {
      const std::string* src = &req.body;
      if (stream) {
        // The body may still be read after Stream returns.
        body = req.body;
        src = &body;
      }
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, src->data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(src->size()));
    }
  }
  if (!headers || headers_for != req.header.Fields()) BuildHeaders(req.header);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);

  ctx_done.store(false, std::memory_order_relaxed);
  started = std::chrono::steady_clock::now();
  added_to = into ? into : multi;
  if (curl_multi_add_handle(added_to, easy) != CURLM_OK) return false;
  in_multi = true;
  return true;
}

void Worker::BuildHeaders(const Header& h) {
  curl_slist_free_all(headers);
  headers = nullptr;
  std::string line;
  for (const auto& [name, value] : h.Fields()) {
    // "Name;" is how curl is told to send a header with an empty value.
    line.assign(name);
    if (value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += value;
    }
    headers = curl_slist_append(headers, line.c_str());
  }
  // Only what the caller asked for: no form content type, no 100-continue
  // round trip, no default Accept.
  for (const char* name : {"Content-Type:", "Expect:", "Accept:"}) {
    if (!h.Has(std::string_view(name, std::strlen(name) - 1))) headers = curl_slist_append(headers, name);
  }
  headers_for = h.Fields();
}

void Worker::Complete(CURLcode code) {
  result = code;
  if (mark_json) marks.Mark(data, true);
  done = true;
  header_ready = true;
  if (observed) {
    curl_off_t down = 0, up = 0;
    long header_bytes = 0, request_bytes = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &header_bytes);
    curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &request_bytes);
    char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
    std::string addr = ip && *ip ? JoinHostPort(ip, port) : std::string();
    tracker->Bytes(addr, static_cast<uint64_t>(down + header_bytes), static_cast<uint64_t>(up + request_bytes));
  }
  curl_multi_remove_handle(added_to, easy);
  in_multi = false;
}

void Worker::Abort() {
  if (!in_multi) return;
  curl_multi_remove_handle(added_to, easy);
  in_multi = false;
  done = true;
  header_ready = true;
  result = CURLE_ABORTED_BY_CALLBACK;
}

std::string Worker::EffectiveUrl() const {
  char* eff = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &eff);
  return eff && *eff ? std::string(eff) : url;
}

size_t Worker::HeaderCallback(char* buf, size_t size, size_t n, void* self) {
  auto* w = static_cast<Worker*>(self);
  std::string_view line(buf, size * n);
  if (line.starts_with("HTTP/")) {
    // Each answer of a redirect chain (and each 1xx) starts a new block.
    w->header.clear();
    int status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + (line[i] - '0');
      }
    }
    w->status = status;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    w->header.Add(std::string(utils::TrimSpace(line.substr(0, colon))),
                  std::string(utils::TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

size_t Worker::WriteCallback(char* buf, size_t size, size_t n, void* self) {
  auto* w = static_cast<Worker*>(self);
  if (w->streaming) {
    if (w->Unread() >= kStreamBufferLimit) {
      w->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Reads take from the front in pieces much smaller than what waits:
    // what they took goes once it is at least what stays to be moved, so a
    // byte is moved about once however small the reads.
    if (w->taken > 0 && w->taken >= w->Unread()) {
      w->data.erase(0, w->taken);
      w->taken = 0;
    }
  }
  if (w->data.empty()) w->ReserveBody();
  w->data.append(buf, size * n);
  if (w->mark_json) w->marks.Mark(w->data, false);
  w->header_ready = true;
  return size * n;
}

void Worker::ReserveBody() {
  curl_off_t length = -1;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length <= 0) return;
  // A streamed body holds at most its limit unread, and the write that
  // passed it.
  const size_t most = streaming ? kStreamBufferLimit + CURL_MAX_WRITE_SIZE : kMaxBodyReservation;
  data.reserve(static_cast<size_t>(std::min<curl_off_t>(length, static_cast<curl_off_t>(most))));
}

int Worker::PrereqCallback(void* self, char*, char*, int, int) {
  auto* w = static_cast<Worker*>(self);
  w->written = true;
  w->tracker->NoteConnected();
  return CURL_PREREQFUNC_OK;
}

}  // namespace corvanesync::http::detail
