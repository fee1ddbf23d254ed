// Moving one message from a worker's local direct queue to a reader over
// loopback HTTP, against an HTTP GET of the same bytes from the same server
// core. Our side, per message: publish into the worker's local queue, fetch
// it with the REST client from the worker's HTTP server (token checked, the
// answer embedding the stored bytes), commit its offset. The other side: a
// GET answered with the same shared bytes. Both read the whole answer into
// memory; MB/s is the message size over the time of one round.
//
// Messages are JSON strings of 1 MB and 40 MB (the largest piece a
// publisher makes), of printable ASCII with no escapes. Run with
// repetitions and random interleaving; release build.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "http/client/transport.h"
#include "http/server/router.h"
#include "http/server/testing.h"
#include "syncapi/client/rest_client.h"
#include "worker/testing.h"

namespace {

using namespace corvanesync;

const std::string kTopic = "data-bench";
const std::string kToken = "bench-topic-token";

// The message of `size` bytes, made once per size and shared.
const std::shared_ptr<const std::string>& Message(int64_t size) {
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

struct Fixture {
  syncworker::testing::ServedWorker worker;
  std::shared_ptr<syncapi::WorkerAPI> reader;
  std::shared_ptr<queue::MessageQueueConnection> publisher;

  httpserver::Router router;
  std::unique_ptr<httpserver::testing::ServerThread> plain;
  std::shared_ptr<http::Transport> transport = http::NewTransport({}).value();
  // The bytes the plain route answers with.
  std::shared_ptr<const std::string> body;

  Fixture() {
    worker.worker.DirectMQ().SetDirectMQTopicToken(kTopic, kToken, std::chrono::hours(24));
    reader = syncapi::NewCorvaneSyncClient(syncapi::Endpoint{worker.Endpoint()}, true, false, nullptr,
                                           {.BearerToken = kToken})
                 .value()
                 ->Worker();
    publisher = worker.queue->Connect();
    // value() ends the benchmark loudly should the route be refused.
    router
        .Handle("GET", "/bytes",
                [this](const Context&, const httpserver::Request&, httpserver::ResponseWriter& w,
                       const httpserver::Params&) {
                  // The best a handler can do with the server core: the
                  // length up front, the bytes written from their buffer
                  // in the header's write.
                  w.header().Set("Content-Type", "application/json");
                  w.header().Set("Content-Length", std::to_string(body->size()));
                  (void)w.Write(*body);
                })
        .value();
    plain = std::make_unique<httpserver::testing::ServerThread>(router.AsServeFunc());
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_PublishFetchCommit(benchmark::State& state) {
  Fixture& f = F();
  const auto& message = Message(state.range(0));
  const Context ctx = Background();
  for (auto _ : state) {
    if (!f.publisher->Publish(kTopic, json::RawMessage(message))) {
      state.SkipWithError("publish failed");
      break;
    }
    auto got = f.reader->GetDirectMQMessages(ctx, kTopic);
    if (!got || got->size() != 1 || got->front().Message.size() != message->size()) {
      state.SkipWithError(got ? "wrong answer" : got.error().Message().c_str());
      break;
    }
    if (!f.reader->CommitDirectMQMessage(ctx, kTopic, got->front().Offset)) {
      state.SkipWithError("commit failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_PlainGet(benchmark::State& state) {
  Fixture& f = F();
  f.body = Message(state.range(0));
  const std::string url = f.plain->Url("127.0.0.1", "/bytes");
  for (auto _ : state) {
    auto r = f.transport->Do(Background(), {.method = "GET", .url = url});
    if (!r || r->status != 200 || r->body.size() != f.body->size()) {
      state.SkipWithError("GET failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_PublishFetchCommit)->Arg(1'000'000)->Arg(40'000'000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainGet)->Arg(1'000'000)->Arg(40'000'000)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
