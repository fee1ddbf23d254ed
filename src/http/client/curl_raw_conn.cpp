// Raw connections of the libcurl transport (CURLOPT_CONNECT_ONLY).
#include "http/client/curl_transport_impl.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>

#include "base/os/waker.h"
#include "base/utils/strings.h"
#include "http/client/curl_errors.h"
#include "http/client/curl_proxy.h"

namespace corvanesync::http::detail {

// A connection made with CURLOPT_CONNECT_ONLY. The easy handle stays in its
// own multi handle for the connection's life: the connection lives in that
// multi handle's cache, where curl_easy_send/recv find it.
class CurlRawConn final : public Conn {
 public:
  CurlRawConn(CURLM* multi, CURL* easy, std::shared_ptr<SocketTracker> tracker, curl_socket_t fd, std::string remote,
              os::Waker wake)
      : multi_(multi),
        easy_(easy),
        tracker_(std::move(tracker)),
        fd_(fd),
        remote_(std::move(remote)),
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
        // A close from another thread while curl read shows as an end of
        // stream; it is the close the caller must see.
        if (n == 0 && !buf.empty()) return Fail(closed_ ? ClosedError(ctx, "read") : errors::EndOfStream());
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
  std::mutex io_mu_;      // curl_easy_send and curl_easy_recv one at a time
  std::atomic<bool> closed_{false};
};

namespace {

// Keeps the status line of a CONNECT proxy's answer ("407 Proxy
// Authentication Required"), the only header line a raw dial reads.
size_t KeepProxyStatus(char* buf, size_t size, size_t n, void* status) {
  std::string_view line(buf, size * n);
  if (line.starts_with("HTTP/")) {
    const size_t sp = line.find(' ');
    *static_cast<std::string*>(status) =
        sp == std::string_view::npos ? std::string() : std::string(utils::TrimSpace(line.substr(sp + 1)));
  }
  return size * n;
}

// The error of a dial whose CONNECT the proxy refused, naming the proxy
// without its password; nullopt for every other failure.
std::optional<Error> ProxyRefusal(CURL* easy, std::string_view url, const std::string& status) {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &code);
  if (code == 0 || (code >= 200 && code < 300)) return std::nullopt;
  return errors::Newf("CONNECT request to {} returned response: {}", RedactedProxy(EnvironmentProxy(url)),
                      status.empty() ? std::to_string(code) : status);
}

}  // namespace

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
  ApplyEnvironmentProxy(easy, url);
  std::string proxy_status;
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 0L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &KeepProxyStatus);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &proxy_status);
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
    err = UrlError("dial", url,
                   ProxyRefusal(easy, url, proxy_status).value_or(MapCurlError(ReadOutcome(easy, result, errbuf))),
                   false);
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
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, nullptr);
  tracker_->NoteConnected();
  return std::make_unique<CurlRawConn>(multi, easy, tracker_, fd, PeerAddr(fd), std::move(*wake));
}

}  // namespace corvanesync::http::detail
