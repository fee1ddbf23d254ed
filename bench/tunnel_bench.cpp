// Bytes through the simulated forwarder and the agent's tunnel to a local
// echo server, against the same bytes over one direct TLS connection to an
// echo server, in the same run. The tunnel dials the forwarder over TLS
// with the same certificate; each iteration sends kBytesPerIteration in
// 64 KiB writes and reads the echo back, split over 1 or 8 connections on
// the tunnel's side. The CPU column is the whole process's: the forwarder's,
// the tunnel's and both echo servers' threads with the peers'.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "base/certificates/certificates.h"
#include "base/os/platform.h"
#include "base/runtime/eventually.h"
#include "fakeforwarder/fakeforwarder.h"
#include "http/server/server.h"
#include "tunnel/client.h"
#include "tunnel/response_head.h"
#include "tunnel/socket_conn.h"

namespace corvanesync::tunnel {
namespace {

constexpr size_t kWriteSize = 64 * 1024;
constexpr size_t kBytesPerIteration = 256 * kWriteSize;

// Writes `bytes` in 64 KiB writes on one thread while reading as many back
// on this one.
bool EchoThrough(http::Conn& conn, size_t bytes) {
  const std::string chunk(kWriteSize, 'x');
  std::atomic<bool> written{true};
  std::jthread writer([&] {
    for (size_t sent = 0; sent < bytes; sent += kWriteSize) {
      if (!conn.Write(Background(), chunk)) {
        written = false;
        return;
      }
    }
  });
  std::vector<char> buf(kWriteSize);
  for (size_t got = 0; got < bytes;) {
    auto n = conn.Read(Background(), buf);
    if (!n) {
      conn.Close();
      return false;
    }
    got += *n;
  }
  writer.join();
  return written;
}

// Everything both sides need, made once.
struct Setting {
  Setting() {
    auto ca = *certificates::CreateCertificate(
        {.CommonName = "bench CA", .ValidFor = std::chrono::hours(1), .IsCA = true, .ECDSACurve = "P256"});
    auto signer = *certificates::LoadCAFromPEM(ca.Certificate, ca.Key);
    auto leaf = *certificates::CreateCertificate(
        {.Hosts = {"127.0.0.1"}, .ValidFor = std::chrono::hours(1), .ECDSACurve = "P256"}, &signer);
    const certificates::TLSServerConfig tls{.certificate_pem = leaf.Certificate, .key_pem = leaf.Key};
    transport = *http::NewTransport({.tls = {.root_cas_pem = ca.Certificate}});

    // The local echo server behind the tunnel.
    listener = *os::ListenLoopback(0);
    echoPort = *os::LocalPort(listener.get());
    accepting = std::jthread([this] {
      while (auto fd = os::Accept(listener.get())) {
        echoes.emplace_back([conn = std::make_shared<SocketConn>(std::move(*fd))] { Echo(*conn); });
      }
    });
    forwarder = *fakeforwarder::FakeForwarder::Start({.tls = tls});
    Config config{.DialEndpoint = forwarder->URL(),
                  .DialMethod = "POST",
                  .ForwardPort = echoPort,
                  .Decorator = [](http::Request& r) { r.header.Set("Authorization", "Bearer bench"); },
                  .Transport = transport};
    client = *New(config, logging::Logger());
    forwarding = std::jthread(
        [this] { client->StartForwarding(loop.ctx(), std::chrono::seconds(2), std::chrono::seconds(10)); });
    testutil::Eventually([&] { return client->Ready() && forwarder->OpenTunnels() == 1; });

    // The direct side: an echo over a TLS connection taken over after 101.
    direct = *httpserver::Server::Listen({.tls = tls},
                                         [](const Context&, httpserver::Request&, httpserver::ResponseWriter& w) {
                                           w.WriteHeader(101);
                                           if (auto conn = w.Hijack()) Echo(**conn);
                                         });
    serving = std::jthread([this] { (void)direct->Serve(serve.ctx()); });
  }
  // Stops everything in the order its parts depend on each other.
  ~Setting() {
    serve.cancel()();
    serving = {};
    direct.reset();
    (void)client->Close();
    loop.cancel()();
    forwarding = {};
    client.reset();
    forwarder.reset();
    os::ShutdownSocket(listener.get());
    accepting = {};
    echoes.clear();
  }
  static void Echo(http::Conn& c) {
    std::vector<char> buf(kWriteSize);
    while (auto n = c.Read(Background(), buf)) {
      if (!c.Write(Background(), std::span<const char>(buf.data(), *n))) break;
    }
    c.Close();
  }

  std::shared_ptr<http::Transport> transport;
  os::UniqueFd listener;
  int echoPort = 0;
  std::vector<std::jthread> echoes;
  std::jthread accepting;
  std::unique_ptr<fakeforwarder::FakeForwarder> forwarder;
  std::unique_ptr<PortForwarderClient> client;
  ScopedContext loop{WithCancel(Background())};
  std::jthread forwarding;
  std::unique_ptr<httpserver::Server> direct;
  ScopedContext serve{WithCancel(Background())};
  std::jthread serving;
};

// Made by the first benchmark that runs, stopped by main: left running, its
// threads would still use TLS while the process tears it down at exit.
Setting* theSetting = nullptr;

Setting& TheSetting() {
  if (!theSetting) theSetting = new Setting();
  return *theSetting;
}

void BM_Tunnel(benchmark::State& state) {
  Setting& s = TheSetting();
  const int streams = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::jthread> peers;
    std::atomic<bool> ok{true};
    for (int i = 0; i < streams; ++i) {
      peers.emplace_back([&] {
        auto fd = os::DialTCP4("127.0.0.1", s.forwarder->LocalPort());
        if (!fd) {
          ok = false;
          return;
        }
        SocketConn conn(std::move(*fd));
        if (!EchoThrough(conn, kBytesPerIteration / streams)) ok = false;
      });
    }
    peers.clear();
    if (!ok) state.SkipWithError("the tunnel lost bytes");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerIteration));
}
BENCHMARK(BM_Tunnel)->Arg(1)->Arg(8)->MeasureProcessCPUTime()->UseRealTime();

void BM_DirectTls(benchmark::State& state) {
  Setting& s = TheSetting();
  const std::string url = fmt::format("https://127.0.0.1:{}/", s.direct->Port());
  for (auto _ : state) {
    auto conn = s.transport->DialRaw(Background(), url);
    if (!conn || !(*conn)->Write(Background(), std::string_view("POST /echo HTTP/1.1\r\nHost: b\r\n\r\n"))) {
      return state.SkipWithError("no direct connection");
    }
    auto head = ReadResponseHead(Background(), **conn);
    if (!head || !head->rest.empty() || !EchoThrough(**conn, kBytesPerIteration)) {
      return state.SkipWithError("the direct connection lost bytes");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerIteration));
}
BENCHMARK(BM_DirectTls)->MeasureProcessCPUTime()->UseRealTime();

void StopTheSetting() { delete std::exchange(theSetting, nullptr); }

}  // namespace
}  // namespace corvanesync::tunnel

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  corvanesync::tunnel::StopTheSetting();
  return 0;
}
