// A scripted HTTP/1.1 server on 127.0.0.1 for the driver's tests. Unlike the
// server core it can misbehave on purpose: hang after reading a request,
// close without answering, or send any bytes at all as the answer.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/os/test_util.h"
#include "base/runtime/event.h"
#include "http/client/header.h"

namespace corvanesync::driver::testing {

// One request as it arrived; `target` is the path exactly as written in the request line.
struct SeenRequest {
  std::string method;
  std::string target;
  corvanesync::http::Header header;
  std::string body;
};

// What the server does with one request.
struct Action {
  enum Kind { kReply, kHang, kClose } kind = kReply;
  std::string raw{};         // the bytes of the answer, for kReply
  bool close_after = false;  // close the connection once the answer is sent

  // An empty `content_type` leaves the header out altogether. Each line in `extra_headers` must
  // end with its own "\r\n", because the blank line that ends the head follows directly.
  static Action Reply(int status, std::string_view content_type, std::string body,
                      std::string_view extra_headers = "") {
    std::string raw = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    if (!content_type.empty()) raw += "Content-Type: " + std::string(content_type) + "\r\n";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += std::string(extra_headers);
    raw += "\r\n" + body;
    return {kReply, std::move(raw)};
  }
  static Action Json(int status, std::string body) { return Reply(status, "application/json", std::move(body)); }
  // Sends the bytes untouched, so the caller is responsible for the status line, the lengths and
  // the line ends.
  static Action Raw(std::string raw, bool close_after = false) { return {kReply, std::move(raw), close_after}; }
  static Action Hang() { return {kHang, {}}; }
  static Action Close() { return {kClose, {}}; }
};

// One thread accepts connections and each connection gets a worker thread that reads requests,
// records them and carries out the action its handler returns.
class LoopbackServer {
 public:
  using Handler = std::function<Action(const SeenRequest&)>;

  // The thread starts in the constructor body, not in the initialiser list, because `AcceptLoop`
  // uses the mutex and the vectors declared after `acceptor_`.
  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    acceptor_ = std::jthread([this] { AcceptLoop(); });
  }

  // The order matters. The flag and the event release hung workers, and shutting the listener down
  // ends the accept loop. Once the acceptor is joined, no worker or socket can be added, so the
  // lists below are complete.
  ~LoopbackServer() {
    stopping_ = true;
    stop_.Signal();
    listener_.Shutdown();
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      // Only shuts the socket down, which wakes a worker blocked in `recv`; the worker itself
      // closes the descriptor in `Done`.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the lock, because every worker needs it in `Done` before it can end.
    for (auto& t : workers_) t.join();
  }

  std::string Endpoint() const { return "http://" + listener_.Address(); }
  std::vector<SeenRequest> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Applies to requests read from now on; one already being handled keeps the handler it copied.
  void SetHandler(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }

  // An endpoint where nothing listens: connections are refused.
  static std::string RefusingEndpoint() {
    return "http://127.0.0.1:" + std::to_string(os::testing::UnusedLoopbackPort());
  }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      const int fd = listener_.Accept().release();
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Serves keep-alive requests on one connection until it closes.
  void Serve(int fd) {
    // Lives as long as the connection: bytes read past one request are the start of the next.
    std::string buf;
    char chunk[4096];
    for (;;) {
      size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return Done(fd);
        buf.append(chunk, static_cast<size_t>(n));
      }
      SeenRequest req;
      std::string head = buf.substr(0, head_end);
      size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      req.method = first.substr(0, first.find(' '));
      // Takes what lies between the first and the last space: in "GET /_api/x HTTP/1.1" these are
      // at 3 and 11, giving 7 characters from position 4, "/_api/x".
      req.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
      size_t content_length = 0;
      // `pos` stands on the "\r\n" before a header line, hence the steps of 2. The last line has
      // none after it, so `next` becomes npos and ends the loop.
      for (size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
        size_t next = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string value = line.substr(colon + 1);
          value.erase(0, value.find_first_not_of(' '));
          req.header.Add(line.substr(0, colon), value);
        }
        pos = next;
      }
      // A body is read by its Content-Length alone; without one it counts as empty.
      if (auto cl = req.header.Get("Content-Length"); !cl.empty()) content_length = std::stoul(cl);
      buf.erase(0, head_end + 4);
      while (buf.size() < content_length) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return Done(fd);
        buf.append(chunk, static_cast<size_t>(n));
      }
      req.body = buf.substr(0, content_length);
      buf.erase(0, content_length);
      Handler handler;
      {
        std::lock_guard lock(mu_);
        // Recorded before the handler runs, so a test can see a request that is still hanging or
        // waiting.
        seen_.push_back(req);
        // Copied so that it runs without the lock; a blocking handler would otherwise block
        // `Requests()` and the other workers too.
        handler = handler_;
      }
      Action a = handler(req);
      if (a.kind == Action::kHang) {
        // Lasts until the server is destroyed, even if the client hangs up earlier.
        WaitAny({stop_});
        return Done(fd);
      }
      if (a.kind == Action::kClose) return Done(fd);
      ::send(fd, a.raw.data(), a.raw.size(), MSG_NOSIGNAL);
      if (a.close_after) return Done(fd);
    }
  }

  void Done(int fd) {
    std::lock_guard lock(mu_);
    // Removed before the close and under the lock, so the destructor can't shut down a descriptor
    // number that has been reused.
    std::erase(open_, fd);
    ::close(fd);
  }

  Handler handler_;
  os::testing::LoopbackListener listener_;
  std::atomic<bool> stopping_{false};
  Event stop_;
  std::jthread acceptor_;
  // Guards the handler, the open sockets and the recorded requests, and the worker list while the
  // acceptor runs.
  mutable std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::jthread> workers_;
  std::vector<SeenRequest> seen_;
};

}  // namespace corvanesync::driver::testing
