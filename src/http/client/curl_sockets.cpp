/*
 * Formats socket peers as text and tells the connection observer about libcurl's sockets.
 * OpenCallback registers a descriptor before it is connected, NoteConnected later reports those
 * that have a peer, and CloseCallback announces a close only if the open was announced. mu_ guards
 * the map, and the observer is called after it is released.
 */
#include "http/client/curl_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>

namespace corvanesync::http::detail {

namespace {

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

}  // namespace

std::string PeerAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Fails while a socket is not connected; NoteConnected takes the empty answer as a sign to leave
  // the entry for a later call.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return FormatAddr(reinterpret_cast<const sockaddr*>(&ss));
}

std::string JoinHostPort(std::string_view host, long port) {
  // A colon marks an IPv6 literal: "::1" with port 80 gives "[::1]:80".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

curl_socket_t SocketTracker::OpenCallback(void* self, curlsocktype, curl_sockaddr* a) {
  // SOCK_CLOEXEC keeps programs started by exec from inheriting the connection.
  int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  auto* tracker = static_cast<SocketTracker*>(self);
  std::lock_guard lock(tracker->mu_);
  tracker->sockets_[fd] = Entry{};
  tracker->unreported_.fetch_add(1, std::memory_order_relaxed);
  return fd;
}

int SocketTracker::CloseCallback(void* self, curl_socket_t fd) {
  auto* tracker = static_cast<SocketTracker*>(self);
  Entry entry;
  {
    // The entry goes before the descriptor is closed: after close the number may be reused at
    // once, and erasing then could remove the new socket's entry.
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

void SocketTracker::NoteConnected() {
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
      // Kept so that the close is reported under the same address, when the peer can no longer be
      // asked for.
      entry.addr = addr;
      unreported_.fetch_sub(1, std::memory_order_relaxed);
      opened.push_back(std::move(addr));
    }
  }
  for (const auto& addr : opened) observer_->Opened(addr);
}

}  // namespace corvanesync::http::detail
