// The worker of the libcurl transport: a multi handle with one easy handle
// that runs one transfer at a time on the thread of the caller holding it,
// with what all of a transport's workers share. Internal to the libcurl
// transport.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/context.h"
#include "http/client/curl_sockets.h"
#include "http/client/transport.h"

namespace corvanesync::http::detail {

constexpr long kMaxRedirects = 10;
// A streamed body pauses its transfer once this much is waiting unread.
constexpr size_t kStreamBufferLimit = size_t{1} << 20;
// A whole answer's buffer is sized once from its Content-Length, up to
// this much: a length the peer declares costs no more than that, and a
// larger answer grows as it arrives.
constexpr size_t kMaxBodyReservation = size_t{64} << 20;
// A parked transfer may run on as long again as it had run when it was
// parked, at most this long.
constexpr Duration kMaxParkedRun = std::chrono::milliseconds(10);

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
  // The multi handle running the transfer: this worker's own, or, in a
  // joint drive, the one that drives the others' too.
  CURLM* added_to = nullptr;
  // Workers whose transfers, given up by a joint drive after they were
  // sent, still run in this worker's multi handle, so that their
  // connections need not be closed; they are settled when this worker is
  // next taken from the pool.
  std::vector<std::unique_ptr<Worker>> parked;
  // When the transfer started, and, once parked, until when it may still
  // run.
  MonoTime started{};
  MonoTime parked_until{};

  // The request.
  std::string method;
  std::string url;
  std::string body;  // a streamed request's body; Do lets curl read the caller's
  RedirectPolicy redirect = RedirectPolicy::kFollow;
  bool streaming = false;
  bool mark_json = false;
  curl_slist* headers = nullptr;
  std::vector<Header::Field> headers_for;  // what `headers` was built from
  char errbuf[CURL_ERROR_SIZE] = {};

  // The answer.
  int status = 0;
  Header header;
  std::string data;           // answer body not yet handed out, after `taken`
  size_t taken = 0;           // of a streamed answer's `data`, the bytes already read
  json::SpecialBlocks marks;  // of `data`, with mark_json
  bool header_ready = false;
  bool in_multi = false;
  bool done = false;
  bool paused = false;
  bool written = false;
  CURLcode result = CURLE_OK;

  Worker(const TransportOptions& o, SocketTracker* t, CURLSH* share);

  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  bool Serves(std::string_view origin) const;

  void NoteOrigin(std::string_view origin);

  // Sets the request's options and adds the transfer to `into` (this
  // worker's own multi handle when null), whose connections it then uses.
  bool Start(const Request& req, bool stream, CURLM* into = nullptr);

  void BuildHeaders(const Header& h);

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
  void Complete(CURLcode code);

  // Pulls a transfer that has not ended out of the multi handle; its
  // connection is closed, since the rest of the answer is not read.
  void Abort();

  std::string EffectiveUrl() const;

  static size_t HeaderCallback(char* buf, size_t size, size_t n, void* self);

  // Sizes `data` for the answer's declared length (for a streamed answer,
  // what it may hold unread) before its first bytes, so that a large answer
  // is neither copied nor faulted in again as it grows.
  void ReserveBody();

  static size_t WriteCallback(char* buf, size_t size, size_t n, void* self);

  // Of a streamed answer, the bytes that arrived and were not yet read.
  size_t Unread() const { return data.size() - taken; }

  static int PrereqCallback(void* self, char*, char*, int, int);
};

// Wakes a worker's transfer when the request's context ends.
inline DoneRegistration WatchContext(const Context& ctx, Worker* w) {
  return ctx.OnDone([w] {
    w->ctx_done.store(true, std::memory_order_release);
    curl_multi_wakeup(w->multi);
  });
}

}  // namespace corvanesync::http::detail
