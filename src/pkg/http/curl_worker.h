// The worker of the libcurl transport: a multi handle with one easy handle
// that runs one transfer at a time on the thread of the caller holding it,
// with what all of a transport's workers share. Internal to the libcurl
// transport.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/http/curl_sockets.h"
#include "pkg/http/transport.h"
#include "pkg/runtime/context.h"
#include "pkg/utils/strings.h"

namespace corvanesync::http::detail {

constexpr long kMaxRedirects = 10;
// A streamed body pauses its transfer once this much is waiting unread.
constexpr size_t kStreamBufferLimit = size_t{1} << 20;

// curl_global_init, once per process.
void EnsureCurlGlobal();

// Options every easy handle of a transport carries, raw ones included.
void ApplyBaseOptions(CURL* easy, const TransportOptions& o, SocketTracker* tracker);

inline bool IsRedirectStatus(int status) {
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
inline std::string_view Origin(std::string_view url) {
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
inline DoneRegistration WatchContext(const Context& ctx, Worker* w) {
  return ctx.OnDone([w] {
    w->ctx_done.store(true, std::memory_order_release);
    curl_multi_wakeup(w->multi);
  });
}

}  // namespace corvanesync::http::detail
