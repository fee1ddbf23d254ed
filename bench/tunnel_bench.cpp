// Bytes through the agent's tunnel to a local echo server, against the same
// bytes over one direct TLS connection to an echo server, in the same run,
// with the CPU each side spends per MiB. Each iteration sends its MiB in
// 64 KiB writes and reads the echo back: BM_Tunnel/<connections>/<MiB>
// over that many new connections through the tunnel, BM_DirectTls/<MiB>
// over one new direct connection; "per MiB" is per MiB sent and echoed
// back. 16 MiB over 8 connections is the shape the tunnel's figures were
// first taken in; 128 MiB over 8 gives each connection as much as the
// direct one gets.
//
// BM_HeldStreams/<streams> opens that many connections through the tunnel
// at once, each carrying a 256 KiB echo, holds them open and then ends
// them all: what this process (the agent) holds per open stream
// (threads_per_stream, rss_KiB_per_stream, address_KiB_per_stream) and
// what it still holds once they have ended (threads_left, rss_MiB_left,
// address_MiB_left), each against the figure before the connections.
//
// The platform's side runs in a child process of this program
// (`tunnel_bench --platform-side <file>`): the simulated forwarder, the
// peers that connect through it, and the echo server behind the tunnel
// (where the agent's master would be). While BM_Tunnel runs, this process
// holds only the agent's tunnel client (its TLS to the forwarder, the SPDY
// session, the bridges to the local port), so its CPU is the agent's:
// agent_us_per_MiB, and the CPU column; agent_sleeps_per_MiB counts how
// often its threads waited (a wake-up each). The child reports its own CPU
// as platform_us_per_MiB. BM_DirectTls runs both ends of a direct TLS
// connection in this process: direct_us_per_MiB and direct_sleeps_per_MiB
// are the whole direct side's. The tunnel dials the forwarder over TLS
// with the same certificate.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <ctime>
#include <sstream>
#include <thread>
#include <vector>

#include "base/certificates/certificates.h"
#include "base/os/platform.h"
#include "base/runtime/eventually.h"
#include "base/runtime/thread_set.h"
#include "fakeforwarder/fakeforwarder.h"
#include "http/server/server.h"
#include "proc_status.h"
#include "tunnel/client.h"
#include "tunnel/response_head.h"
#include "tunnel/socket_conn.h"

namespace corvanesync::tunnel {
namespace {

constexpr size_t kWriteSize = 64 * 1024;
// What each held connection echoes before it is held: enough to fill the
// bridge's buffers.
constexpr size_t kHeldBytes = 256 * 1024;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr std::string_view kCertVariable = "CORVANESYNC_BENCH_TLS_CERT";
constexpr std::string_view kKeyVariable = "CORVANESYNC_BENCH_TLS_KEY";

// This process's CPU time so far, both user and system, of every thread
// that ran in it.
double ProcessCpuMicros() { return static_cast<double>(std::clock()) * 1e6 / CLOCKS_PER_SEC; }

// How often the threads of this process have given up the CPU to wait so
// far: their wake-ups.
double ProcessSleeps() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_nvcsw);
}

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

void Echo(http::Conn& c) {
  std::vector<char> buf(kWriteSize);
  while (auto n = c.Read(Background(), buf)) {
    if (!c.Write(Background(), std::span<const char>(buf.data(), *n))) break;
  }
  c.Close();
}

// A line of text from `conn`, without its newline; empty at the end.
std::string ReadLine(http::Conn& conn, std::string& pending) {
  for (;;) {
    if (const size_t nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    char buf[256];
    auto n = conn.Read(Background(), buf);
    if (!n) return {};
    pending.append(buf, *n);
  }
}

// The child: the forwarder, the echo server behind the tunnel and the peers.
// Writes "<control port> <forwarder URL> <echo port>" to `infoFile`, then
// answers each "run <connections> <bytes>" on the control connection with
// "ok <CPU microseconds it took>" or "failed", until that connection ends;
// "hold <connections>" opens that many, each echoing 256 KiB, and keeps
// them open until "end" (each answered "ok" or "failed").
int RunPlatformSide(const std::string& infoFile) {
  const certificates::TLSServerConfig tls{.certificate_pem = os::LookupEnv(std::string(kCertVariable)).value_or(""),
                                          .key_pem = os::LookupEnv(std::string(kKeyVariable)).value_or("")};
  auto echoListener = os::ListenLoopback(0);
  auto controlListener = os::ListenLoopback(0);
  auto forwarder = fakeforwarder::FakeForwarder::Start({.tls = tls});
  if (!echoListener || !controlListener || !forwarder) return 1;
  ThreadSet echoes;
  std::jthread accepting([&] {
    while (auto fd = os::Accept(echoListener->get())) {
      (void)echoes.Start([conn = std::make_shared<SocketConn>(std::move(*fd))] { Echo(*conn); });
    }
  });
  const std::string info = fmt::format("{} {} {}\n", *os::LocalPort(controlListener->get()), (*forwarder)->URL(),
                                       *os::LocalPort(echoListener->get()));
  if (!os::WriteFile(infoFile, info, 0600)) return 1;
  auto controlFd = os::Accept(controlListener->get());
  if (!controlFd) return 1;
  SocketConn control(std::move(*controlFd));
  std::string pending;
  std::vector<std::unique_ptr<SocketConn>> held;
  for (std::string line; !(line = ReadLine(control, pending)).empty();) {
    std::istringstream command(line);
    std::string verb;
    int connections = 0;
    size_t bytes = 0;
    command >> verb >> connections >> bytes;
    if (verb == "hold" || verb == "end") {
      bool ok = true;
      for (int i = 0; verb == "hold" && ok && i < connections; ++i) {
        auto fd = os::DialTCP4("127.0.0.1", (*forwarder)->LocalPort());
        ok = fd.has_value();
        if (ok) held.push_back(std::make_unique<SocketConn>(std::move(*fd)));
        ok = ok && EchoThrough(*held.back(), kHeldBytes);
      }
      if (verb == "end") held.clear();
      if (!control.Write(Background(), std::string_view(ok ? "ok\n" : "failed\n"))) break;
      continue;
    }
    const double start = ProcessCpuMicros();
    std::atomic<bool> ok{verb == "run" && connections > 0};
    {
      std::vector<std::jthread> peers;
      for (int i = 0; ok && i < connections; ++i) {
        peers.emplace_back([&] {
          auto fd = os::DialTCP4("127.0.0.1", (*forwarder)->LocalPort());
          if (!fd) {
            ok = false;
            return;
          }
          SocketConn conn(std::move(*fd));
          if (!EchoThrough(conn, bytes / connections)) ok = false;
        });
      }
    }
    const std::string answer = ok ? fmt::format("ok {:.0f}\n", ProcessCpuMicros() - start) : "failed\n";
    if (!control.Write(Background(), answer)) break;
  }
  os::ShutdownSocket(echoListener->get());
  return 0;
}

// This process's side: the agent's tunnel client and the direct TLS echo,
// with the child that plays the platform's side.
struct Setting {
  Setting() {
    auto ca = *certificates::CreateCertificate(
        {.CommonName = "bench CA", .ValidFor = std::chrono::hours(1), .IsCA = true, .ECDSACurve = "P256"});
    auto signer = *certificates::LoadCAFromPEM(ca.Certificate, ca.Key);
    auto leaf = *certificates::CreateCertificate(
        {.Hosts = {"127.0.0.1"}, .ValidFor = std::chrono::hours(1), .ECDSACurve = "P256"}, &signer);
    const certificates::TLSServerConfig tls{.certificate_pem = leaf.Certificate, .key_pem = leaf.Key};
    transport = *http::NewTransport({.tls = {.root_cas_pem = ca.Certificate}});

    infoFile = fmt::format("{}/tunnel_bench.{}.info", os::TempDir(), os::CurrentPid());
    std::vector<std::string> env = os::Environ();
    env.push_back(fmt::format("{}={}", kCertVariable, leaf.Certificate));
    env.push_back(fmt::format("{}={}", kKeyVariable, leaf.Key));
    child = *os::StartProcess({.path = *os::Executable(), .args = {"--platform-side", infoFile}, .env = env});
    std::string info;
    testutil::Eventually(
        [&] {
          info = os::ReadFile(infoFile).value_or("");
          return info.ends_with('\n');
        },
        std::chrono::seconds(30));
    int controlPort = 0;
    std::string forwarderURL;
    std::istringstream(info) >> controlPort >> forwarderURL >> echoPort;
    control = std::make_unique<SocketConn>(*os::DialTCP4("127.0.0.1", controlPort));

    Config config{.DialEndpoint = forwarderURL,
                  .DialMethod = "POST",
                  .ForwardPort = echoPort,
                  .Decorator = [](http::Request& r) { r.header.Set("Authorization", "Bearer bench"); },
                  .Transport = transport};
    client = *New(config, logging::Logger());
    forwarding = std::jthread(
        [this] { client->StartForwarding(loop.ctx(), std::chrono::seconds(2), std::chrono::seconds(10)); });
    testutil::Eventually([&] { return client->Ready(); }, std::chrono::seconds(30));

    // The direct side: an echo over a TLS connection taken over after 101.
    direct = *httpserver::Server::Listen({.tls = tls},
                                         [](const Context&, httpserver::Request&, httpserver::ResponseWriter& w) {
                                           w.WriteHeader(101);
                                           if (auto conn = w.Hijack()) Echo(**conn);
                                         });
    serving = std::jthread([this] { (void)direct->Serve(serve.ctx()); });
  }
  // Stops everything in the order its parts depend on each other; the
  // child ends with its control connection.
  ~Setting() {
    serve.cancel()();
    serving = {};
    direct.reset();
    (void)client->Close();
    loop.cancel()();
    forwarding = {};
    client.reset();
    control->Close();
    (void)os::WaitProcess(Background(), child, std::chrono::seconds(30));
    (void)os::RemoveFile(infoFile);
  }

  // Has the child send `bytes` through the tunnel over `connections`;
  // the child's CPU microseconds for it.
  Result<double> Run(int connections, size_t bytes) {
    CS_TRY(control->Write(Background(), fmt::format("run {} {}\n", connections, bytes)));
    const std::string answer = ReadLine(*control, pending);
    if (!answer.starts_with("ok ")) return Fail(errors::New("the tunnel lost bytes"));
    return std::stod(answer.substr(3));
  }

  // Has the child hold `connections` open through the tunnel, or end them.
  Status Hold(int connections) {
    CS_TRY(control->Write(Background(), connections > 0 ? fmt::format("hold {}\n", connections) : "end\n"));
    if (ReadLine(*control, pending) != "ok") return Fail(errors::New("the tunnel did not carry the connections"));
    return Ok();
  }

  std::shared_ptr<http::Transport> transport;
  std::string infoFile;
  os::Pid child = 0;
  int echoPort = 0;
  std::unique_ptr<SocketConn> control;
  std::string pending;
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
  const int connections = static_cast<int>(state.range(0));
  const auto bytes = static_cast<size_t>(state.range(1)) << 20;
  double platform = 0;
  const double start = ProcessCpuMicros();
  const double sleeps = ProcessSleeps();
  for (auto _ : state) {
    auto took = s.Run(connections, bytes);
    if (!took) return state.SkipWithError(took.error().Message().c_str());
    platform += *took;
  }
  const double mib = static_cast<double>(state.iterations() * bytes) / kMiB;
  state.counters["agent_us_per_MiB"] = (ProcessCpuMicros() - start) / mib;
  state.counters["agent_sleeps_per_MiB"] = (ProcessSleeps() - sleeps) / mib;
  state.counters["platform_us_per_MiB"] = platform / mib;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Tunnel)->Args({1, 16})->Args({8, 16})->Args({8, 128})->MeasureProcessCPUTime()->UseRealTime();

void BM_DirectTls(benchmark::State& state) {
  Setting& s = TheSetting();
  const std::string url = fmt::format("https://127.0.0.1:{}/", s.direct->Port());
  const auto bytes = static_cast<size_t>(state.range(0)) << 20;
  const double start = ProcessCpuMicros();
  const double sleeps = ProcessSleeps();
  for (auto _ : state) {
    auto conn = s.transport->DialRaw(Background(), url);
    if (!conn || !(*conn)->Write(Background(), std::string_view("POST /echo HTTP/1.1\r\nHost: b\r\n\r\n"))) {
      return state.SkipWithError("no direct connection");
    }
    auto head = ReadResponseHead(Background(), **conn);
    if (!head || !head->rest.empty() || !EchoThrough(**conn, bytes)) {
      return state.SkipWithError("the direct connection lost bytes");
    }
  }
  const double mib = static_cast<double>(state.iterations() * bytes) / kMiB;
  state.counters["direct_us_per_MiB"] = (ProcessCpuMicros() - start) / mib;
  state.counters["direct_sleeps_per_MiB"] = (ProcessSleeps() - sleeps) / mib;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DirectTls)->Arg(16)->Arg(128)->MeasureProcessCPUTime()->UseRealTime();

// What this process holds: threads, resident and address-space KiB.
struct Held {
  double threads = 0, rssKiB = 0, addressKiB = 0;
  static Held Now() {
    return {static_cast<double>(bench::StatusKiB("Threads")), static_cast<double>(bench::StatusKiB("VmRSS")),
            static_cast<double>(bench::StatusKiB("VmSize"))};
  }
  Held operator-(const Held& o) const { return {threads - o.threads, rssKiB - o.rssKiB, addressKiB - o.addressKiB}; }
};

void BM_HeldStreams(benchmark::State& state) {
  Setting& s = TheSetting();
  const int streams = static_cast<int>(state.range(0));
  Held open, left;
  for (auto _ : state) {
    const Held before = Held::Now();
    if (auto st = s.Hold(streams); !st) return state.SkipWithError(st.error().Message().c_str());
    open = Held::Now() - before;
    if (auto st = s.Hold(0); !st) return state.SkipWithError(st.error().Message().c_str());
    // The bridges end a moment after their connections.
    testutil::Eventually([&] { return (Held::Now() - before).threads < 4; }, std::chrono::seconds(30));
    left = Held::Now() - before;
  }
  state.counters["threads_per_stream"] = open.threads / streams;
  state.counters["rss_KiB_per_stream"] = open.rssKiB / streams;
  state.counters["address_KiB_per_stream"] = open.addressKiB / streams;
  state.counters["threads_left"] = left.threads;
  state.counters["rss_MiB_left"] = left.rssKiB / 1024;
  state.counters["address_MiB_left"] = left.addressKiB / 1024;
}
BENCHMARK(BM_HeldStreams)->Arg(512)->Iterations(1)->UseRealTime();

void StopTheSetting() { delete std::exchange(theSetting, nullptr); }

}  // namespace
}  // namespace corvanesync::tunnel

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--platform-side") {
    return corvanesync::tunnel::RunPlatformSide(argv[2]);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  corvanesync::tunnel::StopTheSetting();
  return 0;
}
