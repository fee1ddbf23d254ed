// A reader of a worker's topic through a master's direct-queue proxy,
// against the same reader at the worker directly. Per message, both sides:
// publish into the worker's local queue, fetch it with the REST client and
// the topic token (through the master, which passes the fetch on to the
// worker with the reader's token and answers with the worker's messages;
// or from the worker's own server), commit its offset the same way. The
// proxy knows the channel's worker from a first call, as in a running
// synchronization. MB/s is the message size over the time of one round.
//
// Messages are JSON strings of 1 MB and 40 MB (the largest piece a
// publisher makes), and of 100 bytes: what the rounds' HTTP exchanges
// cost alone. Run with repetitions and random interleaving; release
// build.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/runtime/eventually.h"
#include "cluster/service/config.h"
#include "master/direct_mq_proxy.h"
#include "master/master_api.h"
#include "master/worker_service.h"
#include "syncapi/client/client_cache.h"
#include "syncapi/client/rest_client.h"
#include "syncapi/errors.h"
#include "syncapi/server/server.h"
#include "worker/testing.h"

namespace {

using namespace corvanesync;

const std::string kProxyBenchTopic = "data-bench";
const std::string kProxyBenchToken = "bench-topic-token";
const std::string kProxyBenchSecret = "bench-master-secret";
const std::string kProxyBenchWorkerID = "bench-worker";

// The message of `size` bytes, made once per size and shared.
const std::shared_ptr<const std::string>& ProxyBenchMessage(int64_t size) {
  static std::map<int64_t, std::shared_ptr<const std::string>> made;
  auto& m = made[size];
  if (!m) {
    std::string s(static_cast<std::size_t>(size), 'x');
    s.front() = '"';
    s.back() = '"';
    for (std::size_t i = 1; i + 1 < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
    m = std::make_shared<const std::string>(std::move(s));
  }
  return m;
}

// What the master's API is built on and this benchmark never reaches: a
// worker service without an agency.
struct benchMasterParts : access::AgencyController, syncmaster::workerTaskAPI, syncmaster::workerListenerAPI {
  Result<std::shared_ptr<driver::agency::Agency>> Agency(const Context&) override {
    return Fail(syncapi::ServiceUnavailableError());
  }
  std::string GetAgencyClientID() override { return {}; }
  driver::agency::ConditionsMap GetConditions() override { return {}; }
  void PreconditionFailed() override {}
  Duration MessageTimeout() const override { return std::chrono::hours(1); }
  Status RemoveTaskAssignmentsTo(const Context&, const std::string&) override { return Ok(); }
  void WorkerRegisteredOrUnregistered() override {}

  std::shared_ptr<logging::Service> logs = logging::NewService("error", {}).value();
  cluster::MasterConfig clusterConfig{{"http://127.0.0.1:1"}, "secret", "", "http://127.0.0.1:3", 65536};
  syncmaster::workerService workers{{.logs = *logs, .agencyController = *this, .tasks = *this, .listener = *this}};
};

// The master's API as the leader answers the proxy: the topic's one task
// runs on the benchmark's worker.
class benchLeader final : public syncmaster::masterAPI {
 public:
  benchLeader(benchMasterParts& parts, syncmaster::directMQProxyService& proxy, std::string workerEndpoint)
      : masterAPI({.workers = parts.workers, .clusterConfig = parts.clusterConfig, .directMQProxy = proxy}),
        workerEndpoint_(std::move(workerEndpoint)) {}

  Result<std::vector<syncapi::TaskInfo>> TasksByChannel(const Context&, const std::string& channel) override {
    syncapi::TaskInfo task;
    task.ID = "bench-task";
    task.Task.Channels.Data = channel;
    task.Assignment.WorkerID = kProxyBenchWorkerID;
    return std::vector<syncapi::TaskInfo>{task};
  }
  Result<syncapi::WorkerRegistration> RegisteredWorker(const Context&, const std::string&) override {
    syncapi::WorkerRegistration worker;
    worker.ID = kProxyBenchWorkerID;
    worker.Endpoint = workerEndpoint_;
    worker.ServerID = 1;
    return worker;
  }

 private:
  const std::string workerEndpoint_;
};

struct ProxyFixture : syncmaster::directMQProxyMasterAPI {
  syncworker::testing::ServedWorker worker;
  std::shared_ptr<queue::MessageQueueConnection> publisher = worker.queue->Connect();
  benchMasterParts parts;
  syncapi::ClientCache clientCache;
  syncmaster::directMQProxyService proxy;
  benchLeader leader{parts, proxy, worker.Endpoint()};
  std::unique_ptr<server::Server> master;
  std::jthread serving;
  ScopedContext stop{WithCancel(Background())};
  std::string masterURL;
  std::shared_ptr<syncapi::MasterAPI> throughProxy;
  std::shared_ptr<syncapi::WorkerAPI> direct;

  ProxyFixture() {
    worker.worker.DirectMQ().SetDirectMQTopicToken(kProxyBenchTopic, kProxyBenchToken, std::chrono::hours(24));
    master = server::NewServer(
        {.LogService = parts.logs, .Master = &leader},
        {.DisableTLS = true, .Address = "127.0.0.1:0", .Role = syncapi::RoleMaster, .JWTSecret = kProxyBenchSecret});
    serving = std::jthread([this] { (void)master->Run(stop.ctx()); });
    if (!testutil::Eventually([this] { return !master->Address().empty(); })) {
      throw std::runtime_error("the master did not listen");
    }
    masterURL = "http://" + master->Address();
    proxy.Initialize(*parts.logs, clientCache, *this).value();
    throughProxy = syncapi::NewCorvaneSyncClient(syncapi::Endpoint{masterURL}, true, false, nullptr,
                                                 {.BearerToken = kProxyBenchToken})
                       .value()
                       ->Master();
    direct = syncapi::NewCorvaneSyncClient(syncapi::Endpoint{worker.Endpoint()}, true, false, nullptr,
                                           {.BearerToken = kProxyBenchToken})
                 .value()
                 ->Worker();
  }
  ~ProxyFixture() override {
    stop.cancel()();
    serving = {};
  }

  Result<std::shared_ptr<syncapi::API>> CreateMasterClient() override {
    return syncapi::NewCorvaneSyncClient(syncapi::Endpoint{masterURL}, false, true, nullptr,
                                         {.JWTSecret = kProxyBenchSecret});
  }
  Result<std::string> WorkerCACertificate(const Context&) override { return std::string(); }
};

ProxyFixture& PF() {
  static ProxyFixture f;
  return f;
}

// One round per iteration through `reader`, the same for both sides.
template <class Reader>
void PublishFetchCommit(benchmark::State& state, Reader& reader) {
  ProxyFixture& f = PF();
  const auto& message = ProxyBenchMessage(state.range(0));
  const Context ctx = Background();
  for (auto _ : state) {
    if (!f.publisher->Publish(kProxyBenchTopic, json::RawMessage(message))) {
      state.SkipWithError("publish failed");
      break;
    }
    auto got = reader.GetDirectMQMessages(ctx, kProxyBenchTopic);
    if (!got || got->size() != 1 || got->front().Message.size() != message->size()) {
      state.SkipWithError(got ? "wrong answer" : got.error().Message().c_str());
      break;
    }
    if (!reader.CommitDirectMQMessage(ctx, kProxyBenchTopic, got->front().Offset)) {
      state.SkipWithError("commit failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ThroughMasterProxy(benchmark::State& state) { PublishFetchCommit(state, *PF().throughProxy); }
void BM_FromWorkerDirectly(benchmark::State& state) { PublishFetchCommit(state, *PF().direct); }

}  // namespace

BENCHMARK(BM_ThroughMasterProxy)
    ->Arg(100)
    ->Arg(1'000'000)
    ->Arg(40'000'000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FromWorkerDirectly)
    ->Arg(100)
    ->Arg(1'000'000)
    ->Arg(40'000'000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
