// Catching up after a long initial comparison: a shard of 24,000 documents
// in the target, and a backlog of 24,000 write-ahead-log events (a steady
// feed of inserts, updates and removals over the shard's keys: every
// fourth event a removal) that reaches the receive-shard machine as one
// 5010 message. Two sides, each from the same starting content to the
// same end (checked once before the timed runs):
// - machine: the message handed to the machine in state 4, which groups
//   the events as it reads them and applies the groups through the
//   restorer;
// - direct: the end state of the same events restored straight into the
//   collection: one bulk removal of the keys whose last event removes them
//   and one bulk restore of the last version of every other key written.
// Reported: events applied per second (the direct side counts the same
// events). The starting content is put back, untimed, before every run.
// Both sides run on the executable's allocator (bench/CMakeLists.txt).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/logging/service.h"
#include "fakecluster/fakecluster.h"
#include "fixtures/access_client.h"
#include "queue/direct/local.h"
#include "tasks/shard/receive_state_machine.h"
#include "tasks/shard/restorer.h"

namespace bench {
namespace {

using namespace corvanesync;
using namespace std::chrono_literals;

constexpr int kKeys = 24000;
constexpr int kEvents = 24000;

std::string Key(int i) { return fmt::format("k{:05d}", i); }
std::string Doc(const std::string& key, int version) {
  return fmt::format(R"({{"_key":"{}","_rev":"r{}","v":{},"pad":"{}"}})", key, version, version, std::string(200, 'p'));
}

class admitting final : public syncapi::TaskController {
 public:
  bool AddTaskToInitialSyncQueue(const std::string&) override { return true; }
  Duration GetMessageTimeout() override { return std::chrono::hours(1); }
  void RemoveTaskFromInitialSyncQueue(const std::string&) override {}
  Status ResetTask(const Context&, const std::string&, const std::string&, int64_t) override { return Ok(); }
  Status Validate(const Context&, const std::string&) override { return Ok(); }
};

// One simulated cluster with the target collection, a receive-shard machine
// streaming document updates into it, and the backlog.
class catchUp {
 public:
  static catchUp& Get() {
    static catchUp* c = new catchUp();
    return *c;
  }

  // The target holds the shard as the initial comparison left it.
  void Reset() {
    check(restorer_.Truncate(ctx(), *col_), "truncate");
    std::vector<std::string> keys;
    std::vector<json::RawMessage> docs;
    for (int i = 0; i < kKeys; ++i) {
      keys.push_back(Key(i));
      docs.emplace_back(Doc(keys.back(), 0));
    }
    check(restorer_.RestoreDocuments(ctx(), *col_, keys, docs), "restore");
  }

  // The backlog as the sender publishes it, with the next counter.
  queue::HeaderMessage NextMessage() {
    auto payload = std::make_shared<shard::WriteAheadLogEvent>();
    payload->Events = events_;
    auto m = queue::NewDataMessage("sender-1", "task-1", streamID_, 4, payload);
    m->SetCounter(++counter_);
    return queue::CreateHeaderMessage(json::RawMessage(m->ChunkCreator(1ull << 34).value())).value();
  }
  void Apply(const queue::HeaderMessage& message) {
    machine_->ProcessMessage(ctx(), message);
    if (machine_->State() != shard::receiveStateWaitForDocumentUpdates)
      throw std::runtime_error("machine left state 4");
  }

  void ApplyDirect() {
    check(restorer_.RemoveDocuments(ctx(), *col_, removed_), "remove");
    check(restorer_.RestoreDocuments(ctx(), *col_, writtenKeys_, writtenDocs_), "restore");
  }

  // The shard's documents by key.
  std::map<std::string, std::string> Contents() {
    std::map<std::string, std::string> out;
    const auto docs = cluster_->documents().ShardContents("db", shardID_).value().docs;
    for (const auto& d : docs) {
      out[d.key] = std::string(d.text.View());
    }
    return out;
  }

 private:
  catchUp() {
    fakecluster::ClusterOptions opts;
    opts.coordinators = 1;
    opts.agents = 0;
    opts.dbservers = 1;
    opts.jwt_secret = "s1";
    cluster_ = fakecluster::Cluster::Start(opts).value();
    auto client = [](std::vector<std::string> endpoints) {
      return access::InitCorvaneDBClient(
                 {.Auth = std::make_shared<access::testing::TestAuth>("s1"), .Endpoints = std::move(endpoints)})
          .value();
    };
    coordinators_ = client(cluster_->endpoints());
    auto db = coordinators_->ClientV2()->CreateDatabase(ctx(), "db", nullptr).value();
    col_ = std::make_unique<access::Collection>(db->CreateCollection(ctx(), "dst", nullptr).value());
    const auto shards = col_->Shards(ctx(), true).value().Shards;
    shardID_ = shards.begin()->first;

    logs_ = logging::NewService("error", {}).value();
    queue_ = direct::NewDirectMessageQueueLocal(
                 {.MinimumUsageAllowed = direct::minMinimumUsageAllowed, .UsagePercentage = 100}, *logs_, clock_,
                 [] { return Result<uint64_t>(1ull << 30); })
                 .value();
    auto coordinators = coordinators_;
    machine_ = std::make_unique<shard::receiveStateMachine>(
        shard::receiveStateMachineConfig{.serverID = 7, .database = "db", .collection = "dst", .taskID = "task-1"},
        shard::receiveStateMachineDeps{
            .log = logs_->MustGetLogger("task.receive-shard"),
            .getRestorer = [coordinators](const Context& c, const access::Collection& col)
                -> Result<std::shared_ptr<const access::Restorer>> {
              auto r = shard::GetRestorer(c, col, coordinators, "3.11.1");
              if (!r) return Fail(r.error());
              return std::shared_ptr<const access::Restorer>(std::move(*r));
            },
            .client = coordinators_,
            .controlPublisher = queue::NewPublisher(queue_, "control", nullptr, clock_).value(),
            .taskController = &controller_,
            .coordinatorStatus = &access::CoordinatorTracker(),
            .dbserverStatus = access::NewDBServerTracker({}),
            .clock = &clock_});
    check(machine_->OnShardChanged(ctx(), 0, shardID_, shards.begin()->second.front(),
                                   client({cluster_->server(fakecluster::Role::kDBServer, 0).url()})),
          "shard leader");
    streamID_ = toDocumentUpdates();
    makeBacklog();
  }

  static void check(const Status& st, std::string_view what) {
    if (!st) throw std::runtime_error(fmt::format("{}: {}", what, st.error().Message()));
  }
  const Context& ctx() { return ctx_.ctx(); }

  queue::HeaderMessage message(std::shared_ptr<queue::DataBuilder> payload, const std::string& actionID) {
    auto m = queue::NewDataMessage("sender-1", "task-1", actionID, 0, std::move(payload));
    m->SetCounter(++counter_);
    return queue::CreateHeaderMessage(json::RawMessage(m->ChunkCreator(1ull << 34).value())).value();
  }
  // The action ID of the last control message published.
  std::string lastControlAction() {
    auto got = queue_->GetDirectMQMessages(Background(), "control", Duration::zero()).value();
    if (got.empty()) throw std::runtime_error("no control message");
    check(queue_->CommitDirectMQMessage(Background(), "control", got.back().Offset), "commit");
    return queue::CreateHeaderMessage(got.back().Message).value().ActionID;
  }
  // The handshake with an empty source: the machine asks for updates.
  std::string toDocumentUpdates() {
    machine_->ProcessMessage(ctx(), message(std::make_shared<queue::typedMessage>(shard::DataTypeRestart), "HS1"));
    machine_->step(ctx(), 0ms);
    auto chunks = std::make_shared<shard::IncrementalSyncResponseMessage>();
    chunks->ChunkSize = shard::defaultRequestedChunkSize;
    chunks->AvoidFailureHandshake = true;
    machine_->ProcessMessage(ctx(), message(chunks, lastControlAction()));
    for (int i = 0; i < 5 && machine_->State() != shard::receiveStateWaitForDocumentUpdates; ++i) {
      check(machine_->step(ctx(), 0ms).status, "step");
    }
    return lastControlAction();
  }

  void makeBacklog() {
    std::map<std::string, std::string> last;  // key -> its last document; empty when removed
    for (int i = 0; i < kEvents; ++i) {
      const std::string key = Key(static_cast<int>((static_cast<int64_t>(i) * 7919) % (kKeys + kKeys / 8)));
      access::LoggerEvent e;
      e.DatabaseName = "db";
      if (i % 4 == 3) {
        e.Type = access::LoggerEventTypeDeletion;
        e.Data = json::RawMessage(fmt::format(R"({{"_key":"{}"}})", key));
        last[key].clear();
      } else {
        e.Type = access::LoggerEventTypeDocument;
        last[key] = Doc(key, i + 1);
        e.Data = json::RawMessage(std::string(last[key]));
      }
      events_.push_back(std::move(e));
    }
    for (auto& [key, doc] : last) {
      if (doc.empty()) {
        removed_.push_back(key);
      } else {
        writtenKeys_.push_back(key);
        writtenDocs_.emplace_back(std::move(doc));
      }
    }
  }

  ScopedContext ctx_{WithCancel(Background())};
  std::unique_ptr<fakecluster::Cluster> cluster_;
  std::shared_ptr<access::Client> coordinators_;
  std::unique_ptr<access::Collection> col_;
  std::string shardID_;
  ManualClock clock_;
  std::shared_ptr<logging::Service> logs_;
  std::shared_ptr<direct::DirectLocalMQ> queue_;
  admitting controller_;
  std::unique_ptr<shard::receiveStateMachine> machine_;
  access::DefaultRestorer restorer_;
  int64_t counter_ = 0;
  std::string streamID_;
  std::vector<access::LoggerEvent> events_;
  std::vector<std::string> removed_;
  std::vector<std::string> writtenKeys_;
  std::vector<json::RawMessage> writtenDocs_;
};

// Both sides end with the same content; checked once, untimed.
void checkSameEnd(benchmark::State& state) {
  static const bool same = [] {
    catchUp& c = catchUp::Get();
    c.Reset();
    c.Apply(c.NextMessage());
    const auto machine = c.Contents();
    c.Reset();
    c.ApplyDirect();
    return machine == c.Contents();
  }();
  if (!same) state.SkipWithError("the two sides end with different contents");
}

void BM_CatchUp_Machine(benchmark::State& state) {
  checkSameEnd(state);
  catchUp& c = catchUp::Get();
  for (auto _ : state) {
    state.PauseTiming();
    c.Reset();
    const queue::HeaderMessage message = c.NextMessage();
    state.ResumeTiming();
    c.Apply(message);
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_CatchUp_Machine)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatchUp_DirectRestore(benchmark::State& state) {
  checkSameEnd(state);
  catchUp& c = catchUp::Get();
  for (auto _ : state) {
    state.PauseTiming();
    c.Reset();
    state.ResumeTiming();
    c.ApplyDirect();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_CatchUp_DirectRestore)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace bench

BENCHMARK_MAIN();
