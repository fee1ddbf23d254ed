// What the agent saves by handing each of the tunnel's streams to its
// sync master's HTTP server inside the process (a socket pair served by
// the server) instead of bridging it to a new TCP connection to the
// server's port on 127.0.0.1. Both sides send the same requests through a
// simulated forwarder and a tunnel of their own to the same HTTP server,
// each request on a connection of its own, so one stream and one bridge
// each, and read the same answers: a body of `range(0)` bytes. The CPU
// column is the whole process's: forwarder, tunnel, bridge, server and
// client.
//
// Beside them, the price of a round trip through forwarder and tunnel:
// small requests one after another on one kept connection, straight to the
// server or through the tunnel with the hand-over, as a sync worker fetches
// and commits a shard's messages through the tunnel one at a time.
//
//   build/release/bin/tunnel_handoff_bench --benchmark_repetitions=10 \
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <charconv>
#include <thread>
#include <vector>

#include "base/os/platform.h"
#include "base/runtime/eventually.h"
#include "fakeforwarder/fakeforwarder.h"
#include "http/server/server.h"
#include "tunnel/client.h"

namespace corvanesync::tunnel {
namespace {

// One forwarder and the tunnel to it, bridging as `config` says.
struct Tunnel {
  explicit Tunnel(Config config) {
    forwarder = *fakeforwarder::FakeForwarder::Start({});
    config.DialEndpoint = forwarder->URL();
    config.DialMethod = "POST";
    config.Decorator = [](http::Request& r) { r.header.Set("Authorization", "Bearer bench"); };
    config.Transport = *http::NewTransport({});
    client = *New(config, logging::Logger());
    forwarding = std::jthread(
        [this] { client->StartForwarding(loop.ctx(), std::chrono::seconds(2), std::chrono::seconds(10)); });
    testutil::Eventually([&] { return client->Ready() && forwarder->OpenTunnels() == 1; });
  }
  ~Tunnel() {
    (void)client->Close();
    loop.cancel()();
    forwarding = {};
    client.reset();
    forwarder.reset();
  }

  std::unique_ptr<fakeforwarder::FakeForwarder> forwarder;
  std::unique_ptr<PortForwarderClient> client;
  ScopedContext loop{WithCancel(Background())};
  std::jthread forwarding;
};

// The HTTP server both tunnels lead to, and the two tunnels.
struct Setting {
  Setting() {
    server =
        *httpserver::Server::Listen({}, [](const Context&, httpserver::Request& req, httpserver::ResponseWriter& w) {
          size_t n = 0;
          const std::string size = req.Query("n").value_or("0");
          std::from_chars(size.data(), size.data() + size.size(), n);
          w.header().Set("Content-Length", std::to_string(n));
          (void)w.Write(std::string(n, 'x'));
        });
    serving = std::jthread([this] { (void)server->Serve(serve.ctx()); });
    overTCP = std::make_unique<Tunnel>(Config{.ForwardPort = server->Port()});
    inProcess =
        std::make_unique<Tunnel>(Config{.ForwardPort = server->Port(), .Dial = [this]() -> Result<os::UniqueFd> {
                                          auto [ours, theirs] = CS_TRY(os::SocketPair());
                                          CS_CHECK(server->ServeConnection(std::move(theirs), "tunnel"));
                                          return std::move(ours);
                                        }});
  }
  ~Setting() {
    overTCP.reset();
    inProcess.reset();
    serve.cancel()();
    serving = {};
    server.reset();
  }

  std::unique_ptr<httpserver::Server> server;
  ScopedContext serve{WithCancel(Background())};
  std::jthread serving;
  std::unique_ptr<Tunnel> overTCP;
  std::unique_ptr<Tunnel> inProcess;
};

// Made by the first benchmark that runs, stopped by main.
Setting* theSetting = nullptr;

Setting& TheSetting() {
  if (!theSetting) theSetting = new Setting();
  return *theSetting;
}

// One request on a connection of its own through the forwarder; the bytes
// of the whole answer, 0 when it failed.
size_t Request(int forwarderPort, size_t body) {
  auto fd = os::DialTCP4("127.0.0.1", forwarderPort);
  if (!fd) return 0;
  const std::string request =
      "GET /?n=" + std::to_string(body) + " HTTP/1.1\r\nHost: agent\r\nConnection: close\r\n\r\n";
  if (!os::SendAll(fd->get(), request)) return 0;
  // The request's end ends the stream's direction to the agent, which the
  // bridge takes as the sign that only the answer is still to come.
  os::ShutdownSocketWrite(fd->get());
  std::vector<char> buf(256 * 1024);
  size_t got = 0;
  while (auto n = os::ReadSome(fd->get(), buf)) {
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

void Run(benchmark::State& state, Tunnel& tunnel) {
  const auto body = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    if (Request(tunnel.forwarder->LocalPort(), body) <= body) return state.SkipWithError("the answer was cut short");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body));
}

// Requests one after another on one kept connection to `port`, as a sync
// worker fetches and commits its messages: each waits for the last answer.
void RoundTrips(benchmark::State& state, int port) {
  const auto body = static_cast<size_t>(state.range(0));
  auto fd = os::DialTCP4("127.0.0.1", port);
  if (!fd) return state.SkipWithError("cannot connect");
  const std::string request = "GET /?n=" + std::to_string(body) + " HTTP/1.1\r\nHost: agent\r\n\r\n";
  std::vector<char> buf(256 * 1024);
  for (auto _ : state) {
    if (!os::SendAll(fd->get(), request)) return state.SkipWithError("cannot send");
    // The answer's head is short; its end and the body's length say when
    // the whole answer is in.
    std::string got;
    size_t want = std::string::npos;
    while (got.size() < want) {
      auto n = os::ReadSome(fd->get(), buf);
      if (!n || *n == 0) return state.SkipWithError("the answer was cut short");
      got.append(buf.data(), *n);
      if (const size_t end = got.find("\r\n\r\n"); want == std::string::npos && end != std::string::npos) {
        want = end + 4 + body;
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_RoundTripsDirect(benchmark::State& state) { RoundTrips(state, TheSetting().server->Port()); }
void BM_RoundTripsThroughTheTunnel(benchmark::State& state) {
  RoundTrips(state, TheSetting().inProcess->forwarder->LocalPort());
}

BENCHMARK(BM_RoundTripsDirect)->Arg(64)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_RoundTripsThroughTheTunnel)->Arg(64)->MeasureProcessCPUTime()->UseRealTime();

void BM_BridgeOverLoopbackTCP(benchmark::State& state) { Run(state, *TheSetting().overTCP); }
void BM_BridgeHandedOverInProcess(benchmark::State& state) { Run(state, *TheSetting().inProcess); }

BENCHMARK(BM_BridgeOverLoopbackTCP)->Arg(1024)->Arg(16 << 20)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_BridgeHandedOverInProcess)->Arg(1024)->Arg(16 << 20)->MeasureProcessCPUTime()->UseRealTime();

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
