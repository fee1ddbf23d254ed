// The libcurl transport. One loop thread per transport drives a curl multi
// handle whose connection cache is the keep-alive pool; callers hand their
// transfers to it and wait on the transfer or their context, whichever ends
// first. A context that ends pulls its transfer out of the multi handle
// (curl_multi_wakeup interrupts the loop's poll), so a cancelled request
// returns within milliseconds.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "metrics/connection_observer.h"
#include "pkg/http/transport.h"

namespace corvanesync::http {

namespace {

constexpr long kMaxRedirects = 10;
// A streamed body pauses its transfer once this much is waiting unread.
constexpr size_t kStreamBufferLimit = size_t{1} << 20;
constexpr size_t kEasyPoolLimit = 64;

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
      }
    }
    int rc = ::close(fd);
    if (entry.reported && tracker->observer_) tracker->observer_->Closed(entry.addr, rc != 0);
    return rc;
  }

  // Reports every tracked socket that has connected since it was opened.
  void NoteConnected() {
    if (!observer_) return;
    std::vector<std::string> opened;
    {
      std::lock_guard lock(mu_);
      for (auto& [fd, entry] : sockets_) {
        if (entry.reported) continue;
        std::string addr = PeerAddr(fd);
        if (addr.empty()) continue;
        entry.reported = true;
        entry.addr = addr;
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

// What a finished transfer left behind, read on the loop thread.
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

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

class CurlTransport;

// One request in flight. The loop thread owns the easy handle between Add
// and completion; everything else is guarded by `mu`.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string method;
  std::string url;
  std::string body;  // the request body; curl reads it in place
  RedirectPolicy redirect = RedirectPolicy::kFollow;
  bool streaming = false;
  SocketTracker* tracker = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::mutex mu;
  std::condition_variable cv;
  int status = 0;
  Header header;
  std::string data;        // answer body not yet handed out
  bool header_ready = false;
  bool done = false;
  bool paused = false;
  bool written = false;
  bool ctx_done = false;
  bool aborted = false;
  Outcome outcome;

  static size_t HeaderCallback(char* buf, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(buf, size * n);
    std::lock_guard lock(t->mu);
    if (line.starts_with("HTTP/")) {
      // Each answer of a redirect chain (and each 1xx) starts a new block.
      t->header.clear();
      size_t sp = line.find(' ');
      t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      t->header.Add(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
    }
    return size * n;
  }

  static size_t WriteCallback(char* buf, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::lock_guard lock(t->mu);
    if (t->streaming && t->data.size() >= kStreamBufferLimit) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->data.append(buf, size * n);
    t->header_ready = true;
    t->cv.notify_all();
    return size * n;
  }

  static int PrereqCallback(void* self, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(self);
    {
      std::lock_guard lock(t->mu);
      t->written = true;
    }
    t->tracker->NoteConnected();
    return CURL_PREREQFUNC_OK;
  }
};

class CurlTransport final : public Transport, public std::enable_shared_from_this<CurlTransport> {
 public:
  explicit CurlTransport(TransportOptions options)
      : options_(std::move(options)), tracker_(std::make_shared<SocketTracker>(options_.observer)) {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(options_.max_idle_connections));
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(options_.max_connections_per_host));
    loop_ = std::thread([this] { Loop(); });
  }

  ~CurlTransport() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    curl_multi_wakeup(multi_);
    loop_.join();
    for (auto& [_, t] : active_) curl_multi_remove_handle(multi_, t->easy);
    curl_multi_cleanup(multi_);
    for (CURL* e : easy_pool_) curl_easy_cleanup(e);
  }

  Result<Response> Do(const Context& ctx, const Request& req) override {
    auto t = CS_TRY(Start(ctx, req, false));
    {
      auto reg = WatchContext(ctx, t);
      std::unique_lock lk(t->mu);
      t->cv.wait(lk, [&] { return t->done || t->ctx_done; });
    }
    Status st = Finish(ctx, t, true);
    Response resp{.status = t->status,
                  .header = std::move(t->header),
                  .body = std::move(t->data),
                  .url = t->outcome.effective_url};
    Release(*t);
    if (!st) return Fail(st.error());
    return resp;
  }

  Result<StreamResponse> Stream(const Context& ctx, const Request& req) override;

  Result<std::unique_ptr<Conn>> DialRaw(const Context& ctx, std::string_view url) override;

  // Pulls a transfer out of the loop and waits until the loop lets go of it.
  void Abort(const std::shared_ptr<Transfer>& t) {
    {
      std::lock_guard lock(mu_);
      commands_.push_back({Command::kRemove, t});
    }
    curl_multi_wakeup(multi_);
    std::unique_lock lk(t->mu);
    t->cv.wait(lk, [&] { return t->done; });
  }

  void Unpause(const std::shared_ptr<Transfer>& t) {
    {
      std::lock_guard lock(mu_);
      commands_.push_back({Command::kUnpause, t});
    }
    curl_multi_wakeup(multi_);
  }

  static DoneRegistration WatchContext(const Context& ctx, const std::shared_ptr<Transfer>& t) {
    return ctx.OnDone([t] {
      std::lock_guard lock(t->mu);
      t->ctx_done = true;
      t->cv.notify_all();
    });
  }

  // The verdict on a transfer that is done or whose context ended; aborts
  // it in the latter case. With `whole`, the transfer must be complete.
  Status Finish(const Context& ctx, const std::shared_ptr<Transfer>& tp, bool whole) {
    Transfer& t = *tp;
    bool ended;
    {
      std::lock_guard lock(t.mu);
      ended = t.ctx_done && (whole ? !t.done : !t.done && !t.header_ready);
    }
    if (ended) {
      Abort(tp);
      return Fail(UrlError(t.method, t.url, ctx.Err(), t.written));
    }
    std::lock_guard lock(t.mu);
    if (t.done && t.outcome.code != CURLE_OK) {
      return Fail(UrlError(t.method, t.url, MapCurlError(t.outcome), t.written));
    }
    if (t.redirect == RedirectPolicy::kFail && IsRedirectStatus(t.status)) {
      std::string location = t.header.Get("Location");
      return Fail(UrlError(t.method, t.url, errors::Newf("redirect not allowed: {} to {}", t.status, location), true,
                           std::make_shared<RedirectRefused>(t.status, location)));
    }
    return Ok();
  }

  void Release(Transfer& t) {
    curl_slist_free_all(t.headers);
    t.headers = nullptr;
    std::lock_guard lock(pool_mu_);
    if (easy_pool_.size() < kEasyPoolLimit) {
      easy_pool_.push_back(t.easy);
    } else {
      curl_easy_cleanup(t.easy);
    }
    t.easy = nullptr;
  }

 private:
  struct Command {
    enum Kind { kAdd, kRemove, kUnpause } kind;
    std::shared_ptr<Transfer> transfer;
  };

  Result<std::shared_ptr<Transfer>> Start(const Context& ctx, const Request& req, bool streaming) {
    if (Error e = ctx.Err()) return Fail(UrlError(req.method, req.url, e, false));
    auto t = std::make_shared<Transfer>();
    t->method = req.method;
    t->url = req.url;
    t->body = req.body;
    t->redirect = req.redirect;
    t->streaming = streaming;
    t->tracker = tracker_.get();
    {
      std::lock_guard lock(pool_mu_);
      if (!easy_pool_.empty()) {
        t->easy = easy_pool_.back();
        easy_pool_.pop_back();
      }
    }
    if (t->easy) {
      curl_easy_reset(t->easy);
    } else {
      t->easy = curl_easy_init();
    }
    Configure(*t, req);
    {
      std::lock_guard lock(mu_);
      commands_.push_back({Command::kAdd, t});
    }
    curl_multi_wakeup(multi_);
    return t;
  }

  void Configure(Transfer& t, const Request& req) {
    CURL* e = t.easy;
    ApplyBaseOptions(e, options_, tracker_.get());
    curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::HeaderCallback);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::WriteCallback);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::PrereqCallback);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.redirect == RedirectPolicy::kFollow ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);

    const std::string& m = req.method;
    bool sends_body = !t.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
    if (m == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (m == "GET" && !sends_body) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
      if (sends_body) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
      }
    }

    for (const auto& [name, value] : req.header.Fields()) {
      // "Name;" is how curl is told to send a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      t.headers = curl_slist_append(t.headers, line.c_str());
    }
    // Only what the caller asked for: no form content type, no 100-continue
    // round trip, no default Accept.
    for (const char* name : {"Content-Type", "Expect", "Accept"}) {
      if (!req.header.Has(name)) t.headers = curl_slist_append(t.headers, fmt::format("{}:", name).c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
  }

  void Loop() {
    for (;;) {
      std::deque<Command> commands;
      bool stop;
      {
        std::lock_guard lock(mu_);
        commands.swap(commands_);
        stop = stop_;
      }
      for (auto& c : commands) Apply(c);
      if (stop) return;
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
        Complete(t, msg->data.result, false);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  void Apply(Command& c) {
    Transfer* t = c.transfer.get();
    switch (c.kind) {
      case Command::kAdd:
        if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
          std::lock_guard lock(t->mu);
          t->outcome.code = CURLE_FAILED_INIT;
          t->outcome.message = "cannot add transfer";
          t->done = true;
          t->cv.notify_all();
          return;
        }
        active_[t] = c.transfer;
        break;
      case Command::kRemove:
        if (active_.contains(t)) Complete(t, CURLE_ABORTED_BY_CALLBACK, true);
        break;
      case Command::kUnpause:
        if (active_.contains(t)) curl_easy_pause(t->easy, CURLPAUSE_CONT);
        break;
    }
  }

  // Called on the loop thread once a transfer ends or is pulled out.
  void Complete(Transfer* t, CURLcode code, bool aborted) {
    auto it = active_.find(t);
    if (it == active_.end()) return;
    std::shared_ptr<Transfer> keep = it->second;
    Outcome outcome = ReadOutcome(t->easy, code, t->errbuf);
    curl_off_t down = 0, up = 0;
    long header_bytes = 0, request_bytes = 0;
    curl_easy_getinfo(t->easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(t->easy, CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(t->easy, CURLINFO_HEADER_SIZE, &header_bytes);
    curl_easy_getinfo(t->easy, CURLINFO_REQUEST_SIZE, &request_bytes);
    tracker_->Bytes(outcome.addr, static_cast<uint64_t>(down + header_bytes), static_cast<uint64_t>(up + request_bytes));
    curl_multi_remove_handle(multi_, t->easy);
    active_.erase(it);
    std::lock_guard lock(t->mu);
    t->outcome = std::move(outcome);
    t->aborted = aborted;
    t->done = true;
    t->header_ready = true;
    t->cv.notify_all();
  }

  friend class CurlBodyReader;

  TransportOptions options_;
  std::shared_ptr<SocketTracker> tracker_;
  CURLM* multi_ = nullptr;
  std::thread loop_;

  std::mutex mu_;  // guards commands_ and stop_
  std::deque<Command> commands_;
  bool stop_ = false;

  // Touched by the loop thread only.
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;

  std::mutex pool_mu_;
  std::vector<CURL*> easy_pool_;
};


// The body of a streamed answer, read as the loop thread delivers it.
class CurlBodyReader final : public BodyReader {
 public:
  CurlBodyReader(std::shared_ptr<CurlTransport> transport, std::shared_ptr<Transfer> t, Context ctx,
                 DoneRegistration reg)
      : transport_(std::move(transport)), t_(std::move(t)), ctx_(std::move(ctx)), reg_(std::move(reg)) {}

  ~CurlBodyReader() override {
    bool done;
    {
      std::lock_guard lock(t_->mu);
      done = t_->done;
    }
    if (!done) transport_->Abort(t_);
    reg_.Reset();
    transport_->Release(*t_);
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    bool unpause = false;
    size_t n = 0;
    {
      std::unique_lock lk(t_->mu);
      t_->cv.wait(lk, [&] { return !t_->data.empty() || t_->done || t_->ctx_done; });
      if (t_->data.empty() && !t_->done) {
        lk.unlock();
        transport_->Abort(t_);
        return Fail(UrlError(t_->method, t_->url, ctx_.Err(), true));
      }
      if (t_->data.empty()) {
        if (t_->outcome.code != CURLE_OK) {
          return Fail(UrlError(t_->method, t_->url, MapCurlError(t_->outcome), true));
        }
        return 0;
      }
      n = std::min(buf.size(), t_->data.size());
      std::memcpy(buf.data(), t_->data.data(), n);
      t_->data.erase(0, n);
      if (t_->paused && t_->data.size() < kStreamBufferLimit / 2) {
        t_->paused = false;
        unpause = true;
      }
    }
    if (unpause) transport_->Unpause(t_);
    return n;
  }

 private:
  std::shared_ptr<CurlTransport> transport_;
  std::shared_ptr<Transfer> t_;
  Context ctx_;
  DoneRegistration reg_;
};

Result<StreamResponse> CurlTransport::Stream(const Context& ctx, const Request& req) {
  auto t = CS_TRY(Start(ctx, req, true));
  auto reg = WatchContext(ctx, t);
  {
    std::unique_lock lk(t->mu);
    t->cv.wait(lk, [&] { return t->header_ready || t->ctx_done; });
  }
  if (Status st = Finish(ctx, t, false); !st) {
    bool done;
    {
      std::lock_guard lock(t->mu);
      done = t->done;
    }
    if (!done) Abort(t);
    reg.Reset();
    Release(*t);
    return Fail(st.error());
  }
  StreamResponse resp;
  {
    std::lock_guard lock(t->mu);
    resp.status = t->status;
    resp.header = t->header;
    resp.url = t->outcome.effective_url;
  }
  if (resp.url.empty()) resp.url = t->url;
  resp.body = std::make_unique<CurlBodyReader>(shared_from_this(), t, ctx, std::move(reg));
  return resp;
}

// A connection made with CURLOPT_CONNECT_ONLY. The easy handle stays in its
// own multi handle for the connection's life: the connection lives in that
// multi handle's cache, where curl_easy_send/recv find it.
class CurlRawConn final : public Conn {
 public:
  CurlRawConn(CURLM* multi, CURL* easy, std::shared_ptr<SocketTracker> tracker, curl_socket_t fd, std::string remote)
      : multi_(multi), easy_(easy), tracker_(std::move(tracker)), fd_(fd), remote_(std::move(remote)),
        wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~CurlRawConn() override {
    Close();
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
    if (wake_ >= 0) ::close(wake_);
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
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_, &one, sizeof one);
  }

  std::string RemoteAddr() const override { return remote_; }

 private:
  void Wait(short events) {
    pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    ::poll(fds, 2, -1);
  }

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
  int wake_;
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
  if (err) {
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    return Fail(err);
  }
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  tracker_->NoteConnected();
  return std::make_unique<CurlRawConn>(multi, easy, tracker_, fd, PeerAddr(fd));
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
