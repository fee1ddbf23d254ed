// The libcurl transport. Each request runs on its caller's thread: the
// caller borrows a worker (a curl multi handle with one easy handle) from the
// transport's pool and drives the transfer itself, so a request costs no
// thread hand-off. Each worker's multi handle caches the connections it made
// (keep-alive); workers are handed out by the origin they last served, so a
// request usually finds a warm connection. libcurl does not support sharing
// one connection cache between threads; DNS answers and TLS sessions are
// shared. A context that ends wakes its worker (curl_multi_wakeup interrupts
// the poll), so a cancelled request returns within milliseconds.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "metrics/connection_observer.h"
#include "pkg/http/transport.h"
#include "pkg/os/waker.h"
#include "pkg/runtime/semaphore.h"
#include "pkg/utils/strings.h"

namespace corvanesync::http {

namespace {

// A method or header that would change the request's framing on the wire
// (a CR or LF starting a new header line, a separator inside a name) is
// refused before anything is sent: header values may carry text that came
// from a peer.
Status CheckRequestFraming(const Request& req) {
  auto is_token = [](std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
      if (c <= ' ' || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) {
        return false;
      }
    }
    return true;
  };
  if (!is_token(req.method)) return Fail(errors::Newf("invalid method {:?}", req.method));
  for (const auto& [name, value] : req.header.Fields()) {
    if (!is_token(name)) return Fail(errors::Newf("invalid header field name {:?}", name));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Fail(errors::Newf("invalid header field value for {:?}", name));
    }
  }
  return Ok();
}

constexpr long kMaxRedirects = 10;
// A streamed body pauses its transfer once this much is waiting unread.
constexpr size_t kStreamBufferLimit = size_t{1} << 20;

void EnsureCurlGlobal() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

// Says whether a failed request reached the wire.
class WriteFacts final : public ErrorPayload {
 public:
  explicit WriteFacts(bool w) : written(w) {}
  bool written;
};

std::string OpName(std::string_view method) {
  std::string op(method);
  for (size_t i = 0; i < op.size(); ++i) {
    char& c = op[i];
    if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return op;
}

Error UrlError(std::string_view method, std::string_view url, Error inner, bool written,
               std::shared_ptr<const ErrorPayload> payload = nullptr) {
  std::string op = OpName(method);
  std::string text = fmt::format("{} \"{}\": {}", op, url, inner.Message());
  if (payload) {
    // The redirect payload rides on the inner leaf; the URL node says what was written.
    inner = errors::WithPayload(inner.Message(), std::move(payload));
  }
  return errors::Transparent(ErrorKind::kUrl, std::move(text), std::move(inner),
                             std::make_shared<WriteFacts>(written));
}

std::string FormatAddr(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {};
  switch (sa->sa_family) {
    case AF_INET: {
      const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
      return fmt::format("{}:{}", ip, ntohs(in->sin_port));
    }
    case AF_INET6: {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
      return fmt::format("[{}]:{}", ip, ntohs(in6->sin6_port));
    }
    case AF_UNIX:
      return reinterpret_cast<const sockaddr_un*>(sa)->sun_path;
    default:
      return {};
  }
}

std::string PeerAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return FormatAddr(reinterpret_cast<const sockaddr*>(&ss));
}

std::string JoinHostPort(std::string_view host, long port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Follows the sockets that libcurl opens, so the observer hears of each
// established connection once when it opens and once when it closes.
class SocketTracker {
 public:
  explicit SocketTracker(metrics::ConnectionObserver* observer) : observer_(observer) {}

  static curl_socket_t OpenCallback(void* self, curlsocktype, curl_sockaddr* a) {
    int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    auto* tracker = static_cast<SocketTracker*>(self);
    std::lock_guard lock(tracker->mu_);
    tracker->sockets_[fd] = Entry{};
    tracker->unreported_.fetch_add(1, std::memory_order_relaxed);
    return fd;
  }

  static int CloseCallback(void* self, curl_socket_t fd) {
    auto* tracker = static_cast<SocketTracker*>(self);
    Entry entry;
    {
      std::lock_guard lock(tracker->mu_);
      if (auto it = tracker->sockets_.find(fd); it != tracker->sockets_.end()) {
        entry = std::move(it->second);
        tracker->sockets_.erase(it);
        if (!entry.reported) tracker->unreported_.fetch_sub(1, std::memory_order_relaxed);
      }
    }
    int rc = ::close(fd);
    if (entry.reported && tracker->observer_) tracker->observer_->Closed(entry.addr, rc != 0);
    return rc;
  }

  // Reports every tracked socket that has connected since it was opened.
  void NoteConnected() {
    // Every request calls this; with all sockets reported there is nothing
    // to look at.
    if (!observer_ || unreported_.load(std::memory_order_relaxed) == 0) return;
    std::vector<std::string> opened;
    {
      std::lock_guard lock(mu_);
      for (auto& [fd, entry] : sockets_) {
        if (entry.reported) continue;
        std::string addr = PeerAddr(fd);
        if (addr.empty()) continue;
        entry.reported = true;
        entry.addr = addr;
        unreported_.fetch_sub(1, std::memory_order_relaxed);
        opened.push_back(std::move(addr));
      }
    }
    for (const auto& addr : opened) observer_->Opened(addr);
  }

  void Bytes(std::string_view addr, uint64_t in, uint64_t out) {
    if (!observer_) return;
    if (in) observer_->BytesIn(addr, in);
    if (out) observer_->BytesOut(addr, out);
  }

 private:
  struct Entry {
    bool reported = false;
    std::string addr{};
  };
  metrics::ConnectionObserver* observer_;
  std::mutex mu_;
  std::unordered_map<curl_socket_t, Entry> sockets_;
  std::atomic<int> unreported_{0};  // entries of sockets_ not yet reported
};

// Options every easy handle of a transport carries, raw ones included.
void ApplyBaseOptions(CURL* easy, const TransportOptions& o, SocketTracker* tracker) {
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.tcp_keep_alive.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.tcp_keep_alive.count()));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, o.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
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

// What a failed transfer left behind.
struct Outcome {
  CURLcode code = CURLE_OK;
  long os_errno = 0;
  std::string addr{};
  std::string host{};
  std::string effective_url{};
  std::string message{};
};

Error NetError(std::string_view op, std::string_view call, const Outcome& o) {
  Error inner = o.os_errno ? errors::Syscall(call, errors::Errno(static_cast<int>(o.os_errno)))
                           : errors::New(o.message);
  return errors::NetOp(op, "tcp", o.addr, std::move(inner));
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
  o.message = errbuf && *errbuf ? errbuf : curl_easy_strerror(code);
  return o;
}

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// DNS answers and TLS sessions are shared by all of a transport's workers;
// libcurl takes these locks around every access.
class Share {
 public:
  Share() : share_(curl_share_init()) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(share_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  CURLSH* get() const { return share_; }

 private:
  static std::mutex& For(void* self, curl_lock_data data) {
    auto& mus = static_cast<Share*>(self)->mu_;
    return mus[static_cast<size_t>(data) < mus.size() ? static_cast<size_t>(data) : 0];
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) { For(self, data).lock(); }
  static void Unlock(CURL*, curl_lock_data data, void* self) { For(self, data).unlock(); }

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mu_;
};

// "scheme://host:port" of an absolute URL: what a kept-alive connection can
// serve.
std::string_view Origin(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return url;
  size_t end = start + 3;
  while (end < url.size() && url[end] != '/' && url[end] != '?' && url[end] != '#') ++end;
  return url.substr(0, end);
}

// One transfer at a time, driven on the thread of the caller that holds the
// worker: a multi handle (whose connection cache holds the worker's
// kept-alive connections) and its easy handle, configured once. Workers are
// pooled by the transport and handed to callers by the origin they last
// served, so a caller usually finds a warm connection to its host.
//
// Nothing here is shared between threads but `ctx_done`, which the
// context's OnDone callback sets before it wakes the multi handle.
struct Worker {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  SocketTracker* tracker = nullptr;
  bool observed = false;
  // Origins this worker has connections to, most recent last.
  std::vector<std::string> origins;
  std::atomic<bool> ctx_done{false};

  // The request.
  std::string method;
  std::string url;
  std::string body;  // a streamed request's body; Do lets curl read the caller's
  RedirectPolicy redirect = RedirectPolicy::kFollow;
  bool streaming = false;
  curl_slist* headers = nullptr;
  std::vector<Header::Field> headers_for;  // what `headers` was built from
  char errbuf[CURL_ERROR_SIZE] = {};

  // The answer.
  int status = 0;
  Header header;
  std::string data;  // answer body not yet handed out
  bool header_ready = false;
  bool in_multi = false;
  bool done = false;
  bool paused = false;
  bool written = false;
  CURLcode result = CURLE_OK;

  Worker(const TransportOptions& o, SocketTracker* t, CURLSH* share) : tracker(t), observed(o.observer != nullptr) {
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

  ~Worker() {
    if (in_multi) curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    // Closes the worker's cached connections.
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  bool Serves(std::string_view origin) const {
    return std::find(origins.begin(), origins.end(), origin) != origins.end();
  }

  void NoteOrigin(std::string_view origin) {
    if (!origins.empty() && origins.back() == origin) return;
    std::erase(origins, origin);
    if (origins.size() >= 8) origins.erase(origins.begin());
    origins.emplace_back(origin);
  }

  // Sets the request's options and adds the transfer to the multi handle.
  bool Start(const Request& req, bool stream) {
    method = req.method;
    url = req.url;
    redirect = req.redirect;
    streaming = stream;
    status = 0;
    header.clear();
    data.clear();
    header_ready = done = paused = written = false;
    result = CURLE_OK;
    errbuf[0] = '\0';

    CURL* e = easy;
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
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
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return false;
    in_multi = true;
    return true;
  }

  void BuildHeaders(const Header& h) {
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

  // Runs the transfer on this thread until `ready` holds or the transfer
  // ends (true), or the context ends first (false).
  template <class Ready>
  bool Drive(Ready ready) {
    for (;;) {
      if (done || ready()) return true;
      if (ctx_done.load(std::memory_order_acquire)) return false;
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) Complete(msg->data.result);
      }
      if (done || ready()) return true;
      if (ctx_done.load(std::memory_order_acquire)) return false;
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  // Takes an ended transfer out of the multi handle.
  void Complete(CURLcode code) {
    result = code;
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
    curl_multi_remove_handle(multi, easy);
    in_multi = false;
  }

  // Pulls a transfer that has not ended out of the multi handle; its
  // connection is closed, since the rest of the answer is not read.
  void Abort() {
    if (!in_multi) return;
    curl_multi_remove_handle(multi, easy);
    in_multi = false;
    done = true;
    header_ready = true;
    result = CURLE_ABORTED_BY_CALLBACK;
  }

  std::string EffectiveUrl() const {
    char* eff = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &eff);
    return eff && *eff ? std::string(eff) : url;
  }

  static size_t HeaderCallback(char* buf, size_t size, size_t n, void* self) {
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
      w->header.Add(std::string(utils::TrimSpace(line.substr(0, colon))), std::string(utils::TrimSpace(line.substr(colon + 1))));
    }
    return size * n;
  }

  static size_t WriteCallback(char* buf, size_t size, size_t n, void* self) {
    auto* w = static_cast<Worker*>(self);
    if (w->streaming && w->data.size() >= kStreamBufferLimit) {
      w->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    w->data.append(buf, size * n);
    w->header_ready = true;
    return size * n;
  }

  static int PrereqCallback(void* self, char*, char*, int, int) {
    auto* w = static_cast<Worker*>(self);
    w->written = true;
    w->tracker->NoteConnected();
    return CURL_PREREQFUNC_OK;
  }
};

// Wakes a worker's transfer when the request's context ends.
DoneRegistration WatchContext(const Context& ctx, Worker* w) {
  return ctx.OnDone([w] {
    w->ctx_done.store(true, std::memory_order_release);
    curl_multi_wakeup(w->multi);
  });
}

class CurlTransport final : public Transport, public std::enable_shared_from_this<CurlTransport> {
 public:
  explicit CurlTransport(TransportOptions options)
      : options_(std::move(options)), tracker_(std::make_shared<SocketTracker>(options_.observer)) {}

  ~CurlTransport() override {
    // Streams hold the transport, so every worker is back in the pool; the
    // workers close their connections before the share goes.
    idle_.clear();
  }

  const TransportOptions* StandardOptions() const override { return &options_; }

  Result<Response> Do(const Context& ctx, const Request& req) override {
    if (Error e = ctx.Err()) return Fail(UrlError(req.method, req.url, e, false));
    if (auto st = CheckRequestFraming(req); !st) return Fail(UrlError(req.method, req.url, st.error(), false));
    auto lease = Acquire(ctx, req);
    if (!lease) return Fail(lease.error());
    WorkerLease w = std::move(*lease);
    if (!w->Start(req, false)) return Fail(UrlError(req.method, req.url, errors::New("cannot add transfer"), false));
    bool finished;
    {
      auto reg = WatchContext(ctx, w.get());
      finished = w->Drive([] { return false; });
    }
    if (!finished) {
      w->Abort();
      return Fail(UrlError(req.method, req.url, ctx.Err(), w->written));
    }
    if (Status st = Verdict(*w); !st) return Fail(st.error());
    return Response{.status = w->status,
                    .header = std::move(w->header),
                    .body = std::move(w->data),
                    .url = w->EffectiveUrl()};
  }

  Result<StreamResponse> Stream(const Context& ctx, const Request& req) override;

  Result<std::unique_ptr<Conn>> DialRaw(const Context& ctx, std::string_view url) override;

  // A worker handed to one caller, back to the pool when the lease ends,
  // with the origin's slot if the transport limits them.
  class WorkerLease {
   public:
    WorkerLease(CurlTransport* owner, std::unique_ptr<Worker> w, SemaphoreToken slot)
        : owner_(owner), w_(std::move(w)), slot_(std::move(slot)) {}
    WorkerLease(WorkerLease&&) noexcept = default;
    WorkerLease& operator=(WorkerLease&&) = delete;
    ~WorkerLease() {
      if (w_) owner_->Release(std::move(w_));
    }
    Worker* get() const { return w_.get(); }
    Worker* operator->() const { return w_.get(); }
    Worker& operator*() const { return *w_; }

   private:
    CurlTransport* owner_;
    std::unique_ptr<Worker> w_;
    SemaphoreToken slot_;  // given back after the worker, which may be reused at once
  };

  // The verdict on a transfer that ended, or whose answer's header arrived.
  static Status Verdict(const Worker& w) {
    if (w.done && w.result != CURLE_OK) {
      return Fail(UrlError(w.method, w.url, MapCurlError(ReadOutcome(w.easy, w.result, w.errbuf)), w.written));
    }
    if (w.redirect == RedirectPolicy::kFail && IsRedirectStatus(w.status)) {
      std::string location = w.header.Get("Location");
      return Fail(UrlError(w.method, w.url, errors::Newf("redirect not allowed: {} to {}", w.status, location), true,
                           std::make_shared<RedirectRefused>(w.status, location)));
    }
    return Ok();
  }

 private:
  // A worker that last served the request's origin if one is idle, else
  // another idle one, else a new one. With a per-host limit, first waits
  // (first come, first served) while that many requests to the origin are
  // in flight.
  Result<WorkerLease> Acquire(const Context& ctx, const Request& req) {
    std::string_view origin = Origin(req.url);
    SemaphoreToken slot;
    if (options_.max_connections_per_host > 0) {
      auto held = HostSlots(origin).Hold(ctx);
      if (!held) return Fail(UrlError(req.method, req.url, ctx.Err(), false));
      slot = std::move(*held);
    }
    std::unique_ptr<Worker> w;
    {
      std::lock_guard lock(mu_);
      for (size_t i = idle_.size(); i-- > 0;) {
        if (idle_[i]->Serves(origin)) {
          w = std::move(idle_[i]);
          idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
      if (!w && !idle_.empty()) {
        // The least recently used one: its connections are the stalest.
        w = std::move(idle_.front());
        idle_.erase(idle_.begin());
      }
    }
    if (!w) w = std::make_unique<Worker>(options_, tracker_.get(), share_.get());
    w->NoteOrigin(origin);
    return WorkerLease(this, std::move(w), std::move(slot));
  }

  // The slots of one origin, made on first use and kept for the transport's
  // life (a transport talks to a handful of origins).
  Semaphore& HostSlots(std::string_view origin) {
    std::lock_guard lock(mu_);
    auto it = host_slots_.find(origin);
    if (it == host_slots_.end()) {
      it = host_slots_.try_emplace(std::string(origin), options_.max_connections_per_host).first;
    }
    return it->second;
  }

  void Release(std::unique_ptr<Worker> w) {
    if (w->in_multi) w->Abort();
    std::unique_ptr<Worker> surplus;
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(w));
    // Each idle worker keeps at least one connection: bound them as the
    // idle connections are bounded.
    if (idle_.size() > static_cast<size_t>(std::max(options_.max_idle_connections, 1))) {
      surplus = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
  }

  friend class CurlBodyReader;

  TransportOptions options_;
  std::shared_ptr<SocketTracker> tracker_;
  Share share_;

  std::mutex mu_;  // guards idle_ and host_slots_
  std::vector<std::unique_ptr<Worker>> idle_;
  std::map<std::string, Semaphore, std::less<>> host_slots_;
};

// The body of a streamed answer: each Read drives the transfer on the
// reader's thread until some of the body has arrived.
class CurlBodyReader final : public BodyReader {
 public:
  CurlBodyReader(std::shared_ptr<CurlTransport> transport, CurlTransport::WorkerLease w, Context ctx)
      : transport_(std::move(transport)), w_(std::move(w)), ctx_(std::move(ctx)), reg_(WatchContext(ctx_, w_.get())) {}

  ~CurlBodyReader() override {
    reg_.Reset();
    w_->Abort();
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    Worker& w = *w_;
    if (w.data.empty() && !w.done && !w.Drive([&] { return !w.data.empty(); })) {
      w.Abort();
      return Fail(UrlError(w.method, w.url, ctx_.Err(), true));
    }
    if (w.data.empty()) {
      if (w.result != CURLE_OK) {
        return Fail(UrlError(w.method, w.url, MapCurlError(ReadOutcome(w.easy, w.result, w.errbuf)), true));
      }
      return 0;
    }
    size_t n = std::min(buf.size(), w.data.size());
    std::memcpy(buf.data(), w.data.data(), n);
    w.data.erase(0, n);
    if (w.paused && w.data.size() < kStreamBufferLimit / 2) {
      w.paused = false;
      if (w.in_multi) curl_easy_pause(w.easy, CURLPAUSE_CONT);
    }
    return n;
  }

 private:
  std::shared_ptr<CurlTransport> transport_;
  CurlTransport::WorkerLease w_;
  Context ctx_;
  DoneRegistration reg_;
};

Result<StreamResponse> CurlTransport::Stream(const Context& ctx, const Request& req) {
  if (Error e = ctx.Err()) return Fail(UrlError(req.method, req.url, e, false));
  if (auto st = CheckRequestFraming(req); !st) return Fail(UrlError(req.method, req.url, st.error(), false));
  auto lease = Acquire(ctx, req);
  if (!lease) return Fail(lease.error());
  WorkerLease w = std::move(*lease);
  if (!w->Start(req, true)) return Fail(UrlError(req.method, req.url, errors::New("cannot add transfer"), false));
  bool ready;
  {
    auto reg = WatchContext(ctx, w.get());
    ready = w->Drive([&] { return w->header_ready; });
  }
  if (!ready) {
    w->Abort();
    return Fail(UrlError(req.method, req.url, ctx.Err(), w->written));
  }
  if (Status st = Verdict(*w); !st) return Fail(st.error());
  StreamResponse resp{.status = w->status, .header = w->header, .url = w->EffectiveUrl()};
  resp.body = std::make_unique<CurlBodyReader>(shared_from_this(), std::move(w), ctx);
  return resp;
}

// A connection made with CURLOPT_CONNECT_ONLY. The easy handle stays in its
// own multi handle for the connection's life: the connection lives in that
// multi handle's cache, where curl_easy_send/recv find it.
class CurlRawConn final : public Conn {
 public:
  CurlRawConn(CURLM* multi, CURL* easy, std::shared_ptr<SocketTracker> tracker, curl_socket_t fd, std::string remote,
              os::Waker wake)
      : multi_(multi), easy_(easy), tracker_(std::move(tracker)), fd_(fd), remote_(std::move(remote)),
        wake_(std::move(wake)) {}

  ~CurlRawConn() override {
    Close();
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
  }

  Result<size_t> Read(const Context& ctx, std::span<char> buf) override {
    auto reg = ctx.OnDone([this] { Close(); });
    for (;;) {
      if (closed_) return Fail(ClosedError(ctx, "read"));
      size_t n = 0;
      CURLcode rc;
      {
        std::lock_guard lock(io_mu_);
        rc = curl_easy_recv(easy_, buf.data(), buf.size(), &n);
      }
      if (rc == CURLE_OK) {
        if (n == 0 && !buf.empty()) return Fail(errors::EndOfStream());
        tracker_->Bytes(remote_, n, 0);
        return n;
      }
      if (rc != CURLE_AGAIN) return Fail(IoError(ctx, "read", rc));
      Wait(POLLIN);
    }
  }

  Status Write(const Context& ctx, std::span<const char> data) override {
    auto reg = ctx.OnDone([this] { Close(); });
    while (!data.empty()) {
      if (closed_) return Fail(ClosedError(ctx, "write"));
      size_t n = 0;
      CURLcode rc;
      {
        std::lock_guard lock(io_mu_);
        rc = curl_easy_send(easy_, data.data(), data.size(), &n);
      }
      if (rc == CURLE_OK) {
        tracker_->Bytes(remote_, 0, n);
        data = data.subspan(n);
        continue;
      }
      if (rc != CURLE_AGAIN) return Fail(IoError(ctx, "write", rc));
      Wait(POLLOUT);
    }
    return Ok();
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    // shutdown wakes a blocked peer operation without freeing the descriptor,
    // which stays owned by curl until the destructor.
    ::shutdown(fd_, SHUT_RDWR);
    wake_.Wake();
  }

  std::string RemoteAddr() const override { return remote_; }

 private:
  // A failed poll (no memory) returns to the caller, which tries again.
  void Wait(short events) { (void)wake_.Wait(fd_, events); }

  Error ClosedError(const Context& ctx, std::string_view op) {
    Error inner = ctx.Err() ? ctx.Err() : errors::New("use of closed network connection");
    return errors::NetOp(op, "tcp", remote_, inner);
  }

  Error IoError(const Context& ctx, std::string_view op, CURLcode rc) {
    if (closed_) return ClosedError(ctx, op);
    long os_errno = 0;
    curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
    if (os_errno == ECONNRESET || os_errno == EPIPE) {
      return errors::NetOp(op, "tcp", remote_, errors::Syscall(op, errors::Errno(static_cast<int>(os_errno))));
    }
    if (op == "read" && rc == CURLE_RECV_ERROR && os_errno == 0) return errors::UnexpectedEndOfStream();
    return errors::NetOp(op, "tcp", remote_, errors::New(curl_easy_strerror(rc)));
  }

  CURLM* multi_;
  CURL* easy_;
  std::shared_ptr<SocketTracker> tracker_;
  curl_socket_t fd_;
  std::string remote_;
  const os::Waker wake_;  // woken once, by Close
  std::mutex io_mu_;  // curl_easy_send and curl_easy_recv one at a time
  std::atomic<bool> closed_{false};
};

Result<std::unique_ptr<Conn>> CurlTransport::DialRaw(const Context& ctx, std::string_view url_view) {
  std::string url(url_view);
  if (Error e = ctx.Err()) return Fail(UrlError("dial", url, e, false));
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  char errbuf[CURL_ERROR_SIZE] = {};
  ApplyBaseOptions(easy, options_, tracker_.get());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
  // Through a proxy the connection is a CONNECT tunnel whatever the scheme.
  curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_multi_add_handle(multi, easy);

  CURLcode result = CURLE_OK;
  bool finished = false;
  {
    auto reg = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
    while (!finished && !ctx.Err()) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          finished = true;
          result = msg->data.result;
        }
      }
      if (!finished) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
  Error err;
  if (!finished) {
    err = UrlError("dial", url, ctx.Err(), false);
  } else if (result != CURLE_OK) {
    err = UrlError("dial", url, MapCurlError(ReadOutcome(easy, result, errbuf)), false);
  }
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (!err && (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD)) {
    err = UrlError("dial", url, errors::New("no connection after connect"), false);
  }
  std::optional<os::Waker> wake;
  if (!err) {
    if (auto made = os::Waker::New()) {
      wake.emplace(std::move(*made));
    } else {
      err = UrlError("dial", url, made.error(), false);
    }
  }
  if (err) {
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    return Fail(err);
  }
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  tracker_->NoteConnected();
  return std::make_unique<CurlRawConn>(multi, easy, tracker_, fd, PeerAddr(fd), std::move(*wake));
}

}  // namespace

Result<std::shared_ptr<Transport>> NewTransport(TransportOptions options) {
  EnsureCurlGlobal();
  const auto& tls = options.tls;
  if (tls.client_certificate_pem.empty() != tls.client_key_pem.empty()) {
    return Fail(errors::New("a client certificate needs both its certificate and its key"));
  }
  return std::shared_ptr<Transport>(std::make_shared<CurlTransport>(std::move(options)));
}

bool RequestWritten(const Error& err) {
  const auto* facts = errors::As<WriteFacts>(err);
  return facts && facts->written;
}

}  // namespace corvanesync::http
