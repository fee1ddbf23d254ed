// The sockets of the libcurl transport: their peers' addresses, and the
// tracker that tells the connection observer when one opens and closes.
// Internal to the libcurl transport.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/metrics/connection_observer.h"

namespace corvanesync::http::detail {

// "host:port" ("[v6]:port") of the peer of socket `fd`; empty when unknown.
std::string PeerAddr(int fd);
// "host:port", with an IPv6 host in brackets.
std::string JoinHostPort(std::string_view host, long port);

// Follows the sockets that libcurl opens, so the observer hears of each
// established connection once when it opens and once when it closes.
class SocketTracker {
 public:
  explicit SocketTracker(metrics::ConnectionObserver* observer) : observer_(observer) {}

  // libcurl's socket callbacks (`self` is the tracker).
  static curl_socket_t OpenCallback(void* self, curlsocktype, curl_sockaddr* a);
  static int CloseCallback(void* self, curl_socket_t fd);

  // Reports every tracked socket that has connected since it was opened.
  void NoteConnected();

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

}  // namespace corvanesync::http::detail
