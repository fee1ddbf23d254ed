// The HTTP server's request reader: the input is what a client sends on one
// connection (one request or several, pipelined, whole or cut short); the
// server's handler looks at every part of each request it is given. The
// server runs for the whole process on loopback; each input is sent on a
// connection of its own, whose sending side is then closed, and the answer
// is read until the server closes it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "base/os/platform.h"
#include "base/os/unique_fd.h"
#include "base/runtime/context.h"
#include "harness.h"
#include "http/server/server.h"

namespace {

using namespace corvanesync;

void AnswerFuzzedRequest(const Context&, httpserver::Request& req, httpserver::ResponseWriter& w) {
  // The decoded path never holds more bytes than the path as sent.
  CS_FUZZ_CHECK(req.path.size() <= req.raw_path.size());
  CS_FUZZ_CHECK(req.target.starts_with(req.raw_path));
  const auto query = req.Query("q");
  w.header().Set("X-Fields", std::to_string(req.header.Fields().size()));
  (void)w.Write(req.method);
  (void)w.Write(query.value_or("-"));
  (void)w.Write(std::to_string(req.body.size()));
}

// The server, made on first use.
int FuzzedServerPort() {
  static const int port = [] {
    auto server = httpserver::Server::Listen(
        {
            .address = "127.0.0.1:0",
            .accept_threads = 1,
            .read_header_timeout = std::chrono::seconds(5),
            .read_timeout = std::chrono::seconds(5),
            .write_timeout = std::chrono::seconds(5),
            .max_header_bytes = 16 * 1024,
            .max_body_bytes = 64 * 1024,
        },
        AnswerFuzzedRequest);
    CS_FUZZ_CHECK(server.has_value());
    // Serving until the process ends: neither the server nor its thread is
    // ever taken down.
    httpserver::Server* const kept = server->release();
    std::thread([kept] { (void)kept->Serve(Background()); }).detach();
    return kept->Port();
  }();
  return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int port = FuzzedServerPort();
  // The sending side must be closed alone (the server then sees the end of
  // the input), which the os layer has no call for: plain sockets here.
  os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  CS_FUZZ_CHECK(fd.valid());
  // When the server closes first its side waits out TIME_WAIT, holding the
  // pair of addresses for a minute: from one source address the loopback's
  // ephemeral ports ran out after some 30,000 inputs. Each input comes from
  // the next address of 127.1.0.0/16 instead.
  static uint32_t source = 0;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | (source++ & 0xffffu));
  CS_FUZZ_CHECK(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // libFuzzer's timer signal does not restart an interrupted call: on a busy
  // machine it broke a connect that had to wait. It is held back until the
  // connection is made (a loopback connect never waits long).
  sigset_t timerSignal;
  sigset_t previousMask;
  sigemptyset(&timerSignal);
  sigaddset(&timerSignal, SIGALRM);
  ::pthread_sigmask(SIG_BLOCK, &timerSignal, &previousMask);
  const int connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int connectErrno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  if (connected != 0) {
    std::fprintf(stderr, "connect from %s: %s\n", ::inet_ntoa(from.sin_addr), std::strerror(connectErrno));
    CS_FUZZ_CHECK(false);
  }
  // The server may answer and close before all is sent: a failed send is
  // an answer too.
  (void)os::SendAll(fd.get(), fuzz::AsText(data, size));
  ::shutdown(fd.get(), SHUT_WR);
  char buf[4096];
  while (true) {
    auto n = os::ReadSome(fd.get(), buf);
    if (!n || *n == 0) break;
  }
  // Closed with a reset, so that no connection lingers in TIME_WAIT: tens
  // of thousands of inputs would use up the loopback's ports.
  const linger reset{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  return 0;
}
