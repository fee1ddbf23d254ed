// The incoming target driver against the simulated cluster, with the
// source master a recording stand-in served over loopback and reached
// through the service's client cache: what a pass asks of the source, what
// it records, the server mode it leaves the cluster in and the tasks it
// registers or cancels. The retries and waits of a pass run on the
// fixture's manual clock, which the tests move only while a pass pauses.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/runtime/eventually.h"
#include "cluster/access/errors.h"
#include "fixtures/sync_service.h"
#include "master/metrics.h"
#include "syncapi/errors.h"
#include "syncapi/server/testing.h"

namespace corvanesync::syncmaster {
namespace {

using namespace std::chrono_literals;
using testing::SyncServiceTest;
using testutil::Eventually;

constexpr std::string_view kDriverClusterID = "cluster-b-0123456789";
constexpr std::string_view kDriverIncomingPath = "/corvanedb/corvanesync/synchronizationState/incoming";
constexpr auto kDriverBound = 60s;

class IncomingDriverTest : public SyncServiceTest {
 protected:
  void SetUp() override {
    dbservers_ = 1;  // for the system collections a cancellation restores
    SyncServiceTest::SetUp();
    ASSERT_TRUE(server_.listening());
    source_.endpoints = syncapi::Endpoint{SourceURL()};
    source_.messageQueueConfig.Endpoints = syncapi::Endpoint{"https://source-mq:8629"};
    source_.messageQueueConfig.Authentication.ClientToken = "source-queue-token";
    source_.messageQueueConfig.TokenTTL = 2h;
  }
  void TearDown() override {
    ctx_.cancel()();
    rebuild_ = {};
    SyncServiceTest::TearDown();
  }
  const Context& ctx() { return ctx_.ctx(); }
  std::string SourceURL() { return server_.Url(""); }

  // The incoming record as Synchronize and CancelSynchronization leave it.
  void Configure(const syncapi::SyncStatus& status, const SynchronizationStateCancellation& cancellation = {}) {
    ASSERT_TRUE(service_->updateStateIncoming(ctx(), [&](SynchronizationState& s) -> Result<ShardChanges> {
      s.ClusterID = std::string(kDriverClusterID);
      s.Incoming.Source = syncapi::Endpoint{SourceURL()};
      s.Incoming.Authentication.ClientToken = "token-for-the-source";
      s.Incoming.Status = status;
      s.Incoming.Cancellation = cancellation;
      return ShardChanges{};
    }));
  }
  // As CancelSynchronization records it.
  static SynchronizationStateCancellation Cancellation(bool force, driver::ServerMode targetMode = {}) {
    return {.OutgoingSynchronizationTimeout = force ? 15s : 120s,
            .TargetServerMode = std::move(targetMode),
            .SourceServerMode = "readonly",
            .Aborted = false,
            .Force = force};
  }
  IncomingSynchronizationState Incoming() { return service_->cloneState().Incoming; }
  nlohmann::json Stored() { return cluster_->agency().Get(std::string(kDriverIncomingPath)); }
  void SetMode(const driver::ServerMode& mode) { ASSERT_TRUE(client_->ClientV2()->SetServerMode(ctx(), mode)); }
  std::string RegisterIncomingTask(const syncapi::TaskType& type, const std::string& channel) {
    return tasks_
        .RegisterTask(ctx(), {.Type = type,
                              .Persistent = true,
                              .Channels = {.Data = channel, .Control = {}},
                              .TargetID = {},
                              .Database = {},
                              .Collection = {}})
        .value();
  }
  std::set<std::string> TaskIDs() {
    std::set<std::string> ids;
    for (const auto& t : tasks_.Tasks()) ids.insert(t.ID);
    return ids;
  }

  corvanesync::Status Pass() { return service_->updateIncomingSynchronizationTasks(ctx()); }
  // A pass on a thread of its own. A test that ends before the pass ends
  // the fixture's context first, so that a pass stuck on the clock ends too.
  class passAside {
   public:
    explicit passAside(IncomingDriverTest& t)
        : t_(t), thread_([this] {
            result_ = t_.Pass();
            ended_ = true;
          }) {}
    ~passAside() {
      if (thread_.joinable()) t_.ctx_.cancel()();
    }
    bool Ended() const { return ended_; }
    // Once Ended.
    corvanesync::Status Join() {
      thread_.join();
      return result_;
    }

   private:
    IncomingDriverTest& t_;
    std::atomic<bool> ended_ = false;
    corvanesync::Status result_ = Ok();
    std::jthread thread_;
  };
  // Runs a pass aside and, whenever it pauses between the attempts of a
  // retried call (a timer waits on the clock that is none of the calls'
  // deadlines, `deadlines`), ends the pause, until the pass ends. The
  // clock moves to the pause's end exactly: a deadline close behind it
  // must not pass with it.
  corvanesync::Status PassRetrying(const std::set<Duration>& deadlines) {
    passAside pass(*this);
    const auto deadlineTimers = [&] {
      size_t n = 0;
      for (Duration d : deadlines) n += clock_.PendingTimers(d);
      return n;
    };
    const bool done = Eventually(
        [&] {
          if (pass.Ended()) return true;
          // Only a pause between two equal counts of deadlines is one: an
          // attempt that began or ended meanwhile changes their count.
          const size_t before = deadlineTimers();
          const size_t all = clock_.PendingTimers();
          if (deadlineTimers() == before && all > before) clock_.AdvanceToNextTimer();
          return false;
        },
        kDriverBound);
    if (!done) return Fail(errors::New("the pass did not end"));
    return pass.Join();
  }
  // The names of the calls the source received since the last look.
  std::vector<std::string> SourceCalls() {
    std::vector<std::string> names;
    for (const std::string& call : source_.log.Take()) names.push_back(call.substr(0, call.find('(')));
    return names;
  }

  struct logLine {
    std::string level;
    std::string message;
    nlohmann::json fields;
  };
  std::vector<logLine> LogLines() {
    std::vector<logLine> out;
    for (const auto& l : lines_->Lines()) {
      auto j = nlohmann::json::parse(l);
      out.push_back({j.value("level", ""), j.value("message", ""), j});
    }
    return out;
  }
  // The first line with this level and message; an empty line when none.
  logLine Logged(std::string_view level, std::string_view message) {
    for (auto& l : LogLines()) {
      if (l.level == level && l.message == message) return l;
    }
    return {};
  }
  int Count(std::string_view level, std::string_view message) {
    int n = 0;
    for (const auto& l : LogLines()) n += l.level == level && l.message == message;
    return n;
  }

  server::testing::RecordingMaster source_;
  server::testing::RunningServer server_{
      {.Master = &source_},
      {.DisableTLS = true, .ProjectVersion = "3.1.4", .ProjectBuild = "b42", .Role = syncapi::RoleMaster}};
  std::jthread rebuild_;
};

TEST_F(IncomingDriverTest, AnInactiveSynchronizationIsOnlyCounted) {
  for (const char* status : {"", "inactive"}) {
    Configure(status);
    const double before = updateIncomingSynchronizationTasksCounterVec->WithLabelValues(status).Value();
    const size_t lines = lines_->Lines().size();
    ASSERT_TRUE(Pass()) << status;
    EXPECT_EQ(updateIncomingSynchronizationTasksCounterVec->WithLabelValues(status).Value(), before + 1) << status;
    EXPECT_EQ(lines_->Lines().size(), lines) << status;
    EXPECT_TRUE(SourceCalls().empty()) << status;
  }
}

TEST_F(IncomingDriverTest, ARunningSynchronizationOnlyLogsThePass) {
  for (const char* status : {"initial-sync", "running"}) {
    Configure(status);
    const size_t lines = lines_->Lines().size();
    ASSERT_TRUE(Pass()) << status;
    const auto all = LogLines();
    ASSERT_EQ(all.size(), lines + 2) << status;
    EXPECT_EQ(all[lines].message, "updateIncomingSynchronizationTasks");
    EXPECT_EQ(all[lines + 1].message, "updateIncomingSynchronizationTasks done");
    for (size_t i = lines; i < all.size(); ++i) {
      EXPECT_EQ(all[i].level, "debug");
      EXPECT_EQ(all[i].fields["status"], status);
    }
    EXPECT_TRUE(SourceCalls().empty()) << status;
    EXPECT_EQ(Incoming().Status, syncapi::SyncStatus(status));
  }
}

TEST_F(IncomingDriverTest, AnInitializingSynchronizationIsSetUpAndStartedAtTheSource) {
  tasks_.SetAssigned(true);
  Configure("initializing");
  const double before = updateIncomingSynchronizationTasksCounterVec->WithLabelValues("initializing").Value();
  ASSERT_TRUE(Pass());
  EXPECT_EQ(updateIncomingSynchronizationTasksCounterVec->WithLabelValues("initializing").Value(), before + 1);

  // The source was asked, in this order, for its facts and then to start.
  const std::vector<std::string> calls = source_.log.Take();
  ASSERT_EQ(calls.size(), 4u) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[0], "GetEndpoints(false)");
  EXPECT_EQ(calls[1], "ChannelPrefix()");
  EXPECT_EQ(calls[2], "CreateMessageQueueConfig()");
  ASSERT_TRUE(calls[3].starts_with("OutgoingSynchronization(")) << calls[3];
  const auto request = nlohmann::json::parse(calls[3].substr(24, calls[3].size() - 25));
  EXPECT_EQ(request["id"], kDriverClusterID);
  EXPECT_EQ(request["target"], nlohmann::json::array({"https://master-external:8629"}));
  EXPECT_EQ(request["channels"]["inventory"], "t-topic-1");
  EXPECT_EQ(request["mq-config"]["endpoints"], nlohmann::json::array({"https://source-master:8629"}));
  EXPECT_EQ(request["mq-config"]["authentication"]["clientToken"], "token-1");

  // One persistent receive-inventory task of the incoming side, on the new topic.
  const auto tasks = tasks_.Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].Task.Type, syncapi::TaskTypeReceiveInventory);
  EXPECT_TRUE(tasks[0].Task.Persistent);
  EXPECT_EQ(tasks[0].Task.TargetID, "");
  EXPECT_EQ(tasks[0].Task.Channels, (syncapi::TaskChannels{.Data = "t-topic-1", .Control = ""}));
  EXPECT_EQ(mq_.Topics(), std::set<std::string>{"t-topic-1"});
  EXPECT_EQ(ServerMode(), "readonly");

  const IncomingSynchronizationState in = Incoming();
  EXPECT_EQ(in.Status, syncapi::SyncStatusInitialSync);
  // The token handed to the source runs out with its time to live, and is
  // the one the source gets again while it is valid.
  EXPECT_EQ(in.expiresAt.ClientTokenExpiresAt, NewClientTokenExpiration(1h, clock_).ClientTokenExpiresAt);
  EXPECT_EQ(in.handedToken, "token-1");
  const nlohmann::json stored = Stored();
  EXPECT_EQ(stored["state"], "initial-sync") << stored.dump();
  EXPECT_EQ(stored["source"], nlohmann::json::array({SourceURL()}));
  EXPECT_EQ(stored["source-channel-prefix"], "prefix-");
  EXPECT_EQ(stored["target-channel-prefix"], "t-");
  EXPECT_EQ(stored["remote-mq-config"]["endpoints"], nlohmann::json::array({"https://source-mq:8629"}));
  // The token is stored sealed and read back as it came.
  EXPECT_EQ(in.RemoteMessageQueueConfig.Authentication.ClientToken, "source-queue-token");
  EXPECT_TRUE(stored["remote-mq-config"]["authentication"]["clientToken"].get<std::string>().starts_with("sealed1:"));
  // No expiry: the source's token is renewed at the next chance.
  EXPECT_EQ(stored["remote-mq-config"]["client-token-expires-at"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(stored.contains("expiresAt"));

  const logLine reached =
      Logged("info", "Reached remote master, found version 3.1.4 / b42, found channel prefix prefix-");
  EXPECT_FALSE(reached.message.empty());
  for (const char* message :
       {"Preparing system collections for synchronization", "Prepared system collections for synchronization"}) {
    EXPECT_EQ(Count("info", message), 1) << message;
  }
  EXPECT_EQ(Logged("debug", "Started receive-inventory task").fields["task"], tasks[0].ID);

  // The expiry is memory only and survives later changes of the state.
  ASSERT_TRUE(service_->updateStateIncoming(ctx(), [](SynchronizationState& s) -> Result<ShardChanges> {
    s.Incoming.TotalShardsCount = 3;
    return ShardChanges{};
  }));
  EXPECT_EQ(Incoming().expiresAt.ClientTokenExpiresAt, in.expiresAt.ClientTokenExpiresAt);
}

// The source keeps the queue configuration of a target it knows, so an
// attempt whose answer was lost decides which token it holds: every
// attempt offers the same one. A peer that asks for a token without one
// right after the start is handed that token again, not a new one.
TEST_F(IncomingDriverTest, AnAskWithoutATokenRightAfterTheStartGetsTheTokenTheSourceTook) {
  tasks_.SetAssigned(true);
  // The JSON argument of a recorded call "Op({...})".
  const auto argument = [](const std::string& call) {
    const size_t open = call.find('(');
    return nlohmann::json::parse(call.substr(open + 1, call.size() - open - 2));
  };
  for (const bool firstAnswerLost : {false, true}) {
    SCOPED_TRACE(firstAnswerLost ? "the first answer lost" : "answered");
    // Past the minute within which asks without a token are served once.
    clock_.Advance(synchronizationTokenLoopMinInterval + 1s);
    Configure("initializing");
    bool lose = firstAnswerLost;
    source_.failCall = [&](const std::string& call) -> Error {
      if (!call.starts_with("OutgoingSynchronization(") || !std::exchange(lose, false)) return {};
      return syncapi::NewStatusError(503, "answer lost");
    };
    const auto started = PassRetrying({outgoingMasterTimeout, outgoingMasterTimeout / 2});
    ASSERT_TRUE(started) << started.error().Message();
    ASSERT_EQ(Incoming().Status, syncapi::SyncStatusInitialSync);
    std::vector<std::string> offered;
    for (const std::string& call : source_.log.Take()) {
      if (!call.starts_with("OutgoingSynchronization(")) continue;
      offered.push_back(argument(call)["mq-config"]["authentication"]["clientToken"]);
    }
    ASSERT_EQ(offered.size(), firstAnswerLost ? 2u : 1u);
    EXPECT_EQ(offered.back(), offered.front());

    service_->TriggerTokenless();
    service_->recreateTokensAfterAuthTrigger(ctx());
    std::vector<std::string> pushed;
    for (const std::string& call : source_.log.Take()) {
      if (call.starts_with("UpdateMessageQueue(")) pushed.push_back(argument(call)["token"]);
    }
    EXPECT_EQ(pushed, std::vector<std::string>{offered.front()});
  }
}

TEST_F(IncomingDriverTest, AnUnassignedTaskKeepsTheSynchronizationInitializingAndIsReused) {
  Configure("initializing");
  // The first pass registers the task and waits for its worker, a slice
  // at a time, for a minute at most.
  passAside pass(*this);
  int slices = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        if (pass.Ended()) return true;
        if (clock_.PendingTimers(outgoingAssignmentWaitSlice) == 1) {
          clock_.Advance(outgoingAssignmentWaitSlice);
          ++slices;
        }
        return false;
      },
      kDriverBound));
  const auto first = pass.Join();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(slices, outgoingAssignmentWaitLimit / outgoingAssignmentWaitSlice);

  for (int i = 0; i < 2; ++i) {
    if (i == 1) {
      ASSERT_TRUE(Pass());  // finds the task: neither registers nor waits
    }
    EXPECT_EQ(Count("warn", "Expected 1 assigned task"), i + 1);
    EXPECT_EQ(Logged("warn", "Expected 1 assigned task").fields["task-count"], 1);
    EXPECT_EQ(Incoming().Status, syncapi::SyncStatusInitializing);
    EXPECT_EQ(ServerMode(), "readonly");
    EXPECT_EQ(tasks_.Registered(), 1);
    EXPECT_EQ(mq_.Topics().size(), 1u);
    const auto calls = SourceCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "OutgoingSynchronization"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "ChannelPrefix"), 1) << "the facts are learned on every pass";
  }

  tasks_.SetAssigned(true);
  ASSERT_TRUE(Pass());
  EXPECT_EQ(Incoming().Status, syncapi::SyncStatusInitialSync);
  EXPECT_EQ(tasks_.Registered(), 1);
  EXPECT_EQ(mq_.Topics().size(), 1u);
}

TEST_F(IncomingDriverTest, ACancellationDuringTheWaitForAWorkerIsActedOnByTheNextPass) {
  SetMode("readonly");
  Configure("initializing");
  passAside pass(*this);
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers(outgoingAssignmentWaitSlice) == 1; }, kDriverBound));
  ASSERT_TRUE(service_->CancelSynchronization(ctx(), {.Force = false, .SourceServerMode = "readonly"}));
  // The wait ends with the slice under way.
  clock_.Advance(outgoingAssignmentWaitSlice);
  ASSERT_TRUE(Eventually([&] { return pass.Ended(); }, kDriverBound));
  ASSERT_TRUE(pass.Join());
  EXPECT_EQ(Incoming().Status, syncapi::SyncStatusCancelling);
  EXPECT_EQ(tasks_.Tasks().size(), 1u);
  (void)source_.log.Take();

  ASSERT_TRUE(Pass());
  EXPECT_EQ(SourceCalls(), (std::vector<std::string>{"GetEndpoints", "CancelOutgoingSynchronization", "Status"}));
  EXPECT_TRUE(tasks_.Tasks().empty());
  EXPECT_EQ(ServerMode(), "default");
  const IncomingSynchronizationState in = Incoming();
  EXPECT_EQ(in.Status, syncapi::SyncStatusInactive);
  EXPECT_FALSE(in.Cancellation.Aborted);
  EXPECT_TRUE(in.Source.IsEmpty());
  EXPECT_EQ(Stored()["state"], "inactive");
  EXPECT_EQ(Count("info", "Cleaned incoming synchronization state"), 1);
}

TEST_F(IncomingDriverTest, ACancellationDuringTheStartAtTheSourceWins) {
  tasks_.SetAssigned(true);
  Configure("initializing");
  source_.failCall = [this](const std::string& call) -> Error {
    if (call.starts_with("OutgoingSynchronization(")) {
      EXPECT_TRUE(service_->CancelSynchronization(ctx(), {}));
    }
    return {};
  };
  auto st = Pass();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("changeIncomingStatus failed: ")) << st.error().Message();
  EXPECT_TRUE(syncapi::IsPreconditionFailed(st.error())) << st.error().Message();
  EXPECT_EQ(Incoming().Status, syncapi::SyncStatusCancelling);
}

TEST_F(IncomingDriverTest, AnUnreachableSourceLeavesTheClusterAsItWas) {
  Configure("initializing");
  source_.fail = syncapi::NewStatusError(503, "source is starting");
  auto st = PassRetrying({outgoingMasterTimeout, outgoingMasterTimeout / 2});
  ASSERT_FALSE(st);
  EXPECT_TRUE(syncapi::IsStatusErrorWithCode(st.error(), 503)) << st.error().Message();
  EXPECT_EQ(Count("error", "Failed to get information from remote (source) master"), 1);
  EXPECT_EQ(Incoming().Status, syncapi::SyncStatusInitializing);
  EXPECT_EQ(ServerMode(), "default");
  EXPECT_TRUE(tasks_.Tasks().empty());
}

TEST_F(IncomingDriverTest, ASourceWithoutThisTargetCountsAsCancelled) {
  SetMode("readonly");
  Configure("cancelling", Cancellation(false));
  RegisterIncomingTask(syncapi::TaskTypeReceiveInventory, "t-inventory");
  source_.failCall = [](const std::string& call) -> Error {
    if (call.starts_with("CancelOutgoingSynchronization(")) return syncapi::NewStatusError(404, "unknown target");
    return {};
  };
  ASSERT_TRUE(Pass());
  EXPECT_EQ(Incoming().Status, syncapi::SyncStatusInactive);
  EXPECT_FALSE(Incoming().Cancellation.Aborted);
  EXPECT_TRUE(tasks_.Tasks().empty());
  EXPECT_EQ(ServerMode(), "default");
}

TEST_F(IncomingDriverTest, ASourceThatCannotBeToldStopsTheCancellationUnlessForced) {
  SetMode("readonly");
  Configure("cancelling", Cancellation(false));
  RegisterIncomingTask(syncapi::TaskTypeReceiveInventory, "t-inventory");
  source_.failCall = [](const std::string& call) -> Error {
    if (call.starts_with("CancelOutgoingSynchronization(")) return syncapi::NewStatusError(503, "busy");
    return {};
  };
  auto st = PassRetrying({120s, 60s});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("CancelOutgoingSynchronization failed: ")) << st.error().Message();
  EXPECT_EQ(Count("error", "Call to remote master to cancel outgoing synchronization failed"), 1);
  // Nothing local was torn down.
  EXPECT_EQ(Incoming().Status, syncapi::SyncStatusCancelling);
  EXPECT_EQ(tasks_.Tasks().size(), 1u);
  EXPECT_EQ(ServerMode(), "readonly");

  Configure("cancelling", Cancellation(true));
  (void)source_.log.Take();
  ASSERT_TRUE(PassRetrying({15s, 7500ms}));
  EXPECT_EQ(Count("warn", "Continuing to cancel synchronization without having updated the remote master"), 1);
  const auto calls = SourceCalls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Status"), 0) << "the source's state is not awaited";
  EXPECT_EQ(Incoming().Status, syncapi::SyncStatusInactive);
  EXPECT_TRUE(Incoming().Cancellation.Aborted);
  EXPECT_EQ(Stored()["cancellation"]["aborted"], true);
  EXPECT_TRUE(tasks_.Tasks().empty());
  EXPECT_EQ(ServerMode(), "default");
}

TEST_F(IncomingDriverTest, TheSourceMustLetGoOfThisClusterOnly) {
  const auto outgoing = [](const std::string& id, const char* status) {
    return syncapi::OutgoingSyncInfo{.ID = id, .Endpoint = {}, .Status = status, .Shards = {}};
  };
  struct Case {
    std::string name;
    syncapi::SyncInfo status;
    Error fail;
    bool aborted;
    std::string error;  // of the warning, when aborted
  };
  syncapi::SyncInfo busy;
  busy.Status = "running";
  busy.Source = syncapi::Endpoint{"https://elsewhere:8629"};
  busy.ShardsCount = 4;
  busy.Outgoing = {outgoing("other-target", "running")};
  syncapi::SyncInfo holding = busy;
  holding.Outgoing.push_back(outgoing(std::string(kDriverClusterID), "running"));
  const std::vector<Case> cases = {
      {"nothing listed", {}, {}, false, ""},
      {"other targets and an incoming synchronization of its own", busy, {}, false, ""},
      {"this cluster still listed",
       holding,
       {},
       true,
       "source DC should be in \"inactive\" state, but it is in \"running\" state"},
      {"no status", {}, syncapi::NewStatusError(503, "busy"), true, "failed to get source DC status: "},
  };
  for (const Case& c : cases) {
    SetMode("readonly");
    Configure("cancelling", Cancellation(false));
    RegisterIncomingTask(syncapi::TaskTypeReceiveInventory, "t-inventory");
    source_.status = c.status;
    source_.failCall = [&](const std::string& call) -> Error { return call.starts_with("Status(") ? c.fail : Error{}; };
    const int warnings = Count("warn", "Continuing to cancel synchronization without having correct source DC state");
    ASSERT_TRUE(PassRetrying({120s, 60s, 30s})) << c.name;
    EXPECT_EQ(Incoming().Status, syncapi::SyncStatusInactive) << c.name;
    EXPECT_EQ(Incoming().Cancellation.Aborted, c.aborted) << c.name;
    EXPECT_EQ(ServerMode(), "default") << c.name;
    EXPECT_EQ(Count("warn", "Continuing to cancel synchronization without having correct source DC state"),
              warnings + (c.aborted ? 1 : 0))
        << c.name;
    if (c.aborted) {
      const auto warning = LogLines();
      std::string error;
      for (const auto& l : warning) {
        if (l.message == "Continuing to cancel synchronization without having correct source DC state") {
          error = l.fields.value("error", "");
        }
      }
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
  }
}

TEST_F(IncomingDriverTest, TheClusterEndsReadOnlyOnlyWhenTheCancellationAsks) {
  const std::vector<std::pair<driver::ServerMode, std::string>> cases = {
      {"readonly", "readonly"}, {"default", "default"}, {"", "default"}, {"sometimes", "default"}};
  for (const auto& [asked, want] : cases) {
    SetMode("readonly");
    Configure("cancelling", Cancellation(false, asked));
    const int said = Count("info", "Server mode is read-only on purpose after cancellation");
    ASSERT_TRUE(Pass()) << asked;
    EXPECT_EQ(ServerMode(), want) << asked;
    EXPECT_EQ(Incoming().Status, syncapi::SyncStatusInactive) << asked;
    EXPECT_EQ(Count("info", "Server mode is read-only on purpose after cancellation"),
              said + (asked == "readonly" ? 1 : 0))
        << asked;
  }
}

TEST_F(IncomingDriverTest, ACancellationThatFailsAfterTheRestoreKeepsWhatItRestored) {
  // "_jobs" as the synchronization leaves it: emptied, and what was
  // received under the backup name.
  ASSERT_TRUE(cluster_->databases().Create("shop"));
  for (const char* name : {"_jobs", "_jobsbackup"}) {
    ASSERT_TRUE(cluster_->documents().CreateCollection("shop", {{"name", name}, {"isSystem", true}}));
  }
  auto received = fakecluster::ParseDocuments(R"({"_key":"received-job"})", true);
  ASSERT_TRUE(received);
  ASSERT_TRUE(cluster_->documents().Write("shop", "_jobsbackup", fakecluster::WriteOp::kInsert, *received, {}));
  const auto jobs = [&] {
    std::set<std::string> keys;
    const auto docs = cluster_->documents().Documents("shop", "_jobs");
    for (const auto& d : docs.value()) keys.insert(d.key);
    return keys;
  };
  SetMode("readonly");
  Configure("cancelling", Cancellation(false));

  // The record cannot be cleaned: this master lost the leadership after
  // the restore (its leadership was checked before it), so the agency
  // refuses the write.
  cluster_->agent(0).InjectFault(fakecluster::Fault::Respond(412, R"({"results":[0]})").OnPath("/_api/agency/write"));
  auto st = Pass();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to cleanup synchronization state")) << st.error().Message();
  EXPECT_EQ(jobs(), std::set<std::string>{"received-job"});

  // The next pass, here or at the next leader, leaves the restored "_jobs".
  ASSERT_TRUE(cluster_->agent(0).ClearFaults());
  ASSERT_TRUE(Pass());
  EXPECT_EQ(Incoming().Status, syncapi::SyncStatusInactive);
  EXPECT_EQ(jobs(), std::set<std::string>{"received-job"});
  EXPECT_EQ(cluster_->documents().Count("shop", "_jobsbackup").value(), 0);
}

// A deposed leader's pass may still run beside its successor's. Its state
// writes are refused, but the changes of the cluster carry no leadership
// condition, and a pass may have nothing to write before them: an
// initializing pass that finds the record as an earlier pass stored it, a
// cancelling pass. Such a pass changes neither the server mode nor the
// system collections.
TEST_F(IncomingDriverTest, AFencedLeadersPassLeavesTheServerModeAndTheSystemCollectionsAlone) {
  ASSERT_TRUE(cluster_->databases().Create("shop"));
  const std::map<std::string, std::string> held = {{"_jobs", "own-job"}, {"_jobsbackup", "received-job"}};
  for (const auto& [name, key] : held) {
    ASSERT_TRUE(cluster_->documents().CreateCollection("shop", {{"name", name}, {"isSystem", true}}));
    auto doc = fakecluster::ParseDocuments(R"({"_key":")" + key + R"("})", true);
    ASSERT_TRUE(doc);
    ASSERT_TRUE(cluster_->documents().Write("shop", name, fakecluster::WriteOp::kInsert, *doc, {}));
  }
  const auto collections = [&] {
    std::map<std::string, std::string> keys;
    for (const auto& [name, key] : held) {
      const auto docs = cluster_->documents().Documents("shop", name);
      for (const auto& d : docs.value()) keys[name] += d.key;
    }
    return keys;
  };
  tasks_.SetAssigned(true);
  const struct {
    const char* name;
    // Brings the record to the pass, under the leadership.
    std::function<void()> before;
    std::string mode;
  } cases[] = {
      {"initializing",
       [&] {
         Configure("initializing");
         // An earlier pass stored what it learned of the source and
         // stopped before it changed the cluster.
         cluster_->coordinator(0).InjectFault(
             fakecluster::Fault::Respond(500, R"({"error":true,"code":500,"errorNum":4,"errorMessage":"busy"})")
                 .OnPath("/_db/_system/_api/database"));
         ASSERT_FALSE(Pass());
         ASSERT_TRUE(cluster_->coordinator(0).ClearFaults());
         ASSERT_EQ(Stored()["source-channel-prefix"], "prefix-");
       },
       "default"},
      {"cancelling",
       [&] {
         SetMode("readonly");
         Configure("cancelling", Cancellation(false));
       },
       "readonly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cluster_->agency().Set(testing::kMasterLeaderPath, "me");
    c.before();
    ASSERT_EQ(collections(), held);
    ASSERT_EQ(ServerMode(), c.mode);

    LoseLeadership();
    const size_t writes = AgencyWrites();
    auto st = Pass();
    ASSERT_FALSE(st);
    EXPECT_TRUE(access::IsPreconditionFailed(st.error())) << st.error().Message();
    // Nothing written, nor refused: the check alone stopped the pass.
    EXPECT_EQ(AgencyWrites(), writes);
    EXPECT_EQ(ServerMode(), c.mode);
    EXPECT_EQ(collections(), held);
  }
}

TEST_F(IncomingDriverTest, AFailedTaskCancellationStopsThePassAtThatTask) {
  SetMode("readonly");
  Configure("cancelling", Cancellation(false));
  const std::string inventory = RegisterIncomingTask(syncapi::TaskTypeReceiveInventory, "t-inventory");
  const std::string shard = RegisterIncomingTask(syncapi::TaskTypeReceiveShard, "t-shard");
  // A task of an outgoing target is none of the incoming side's.
  const std::string other = tasks_
                                .RegisterTask(ctx(), {.Type = syncapi::TaskTypeSendInventory,
                                                      .Persistent = true,
                                                      .Channels = {.Data = "inv-t9", .Control = {}},
                                                      .TargetID = "t9",
                                                      .Database = {},
                                                      .Collection = {}})
                                .value();
  ASSERT_LT(inventory, shard);  // the order in which they are listed
  tasks_.FailCancelOf(inventory, true);

  auto st = Pass();
  ASSERT_FALSE(st);
  EXPECT_TRUE(syncapi::IsStatusErrorWithCode(st.error(), 500)) << st.error().Message();
  EXPECT_EQ(Logged("error", "Failed to cancel task").fields["task"], inventory);
  EXPECT_EQ(tasks_.Cancelled(), 1);
  EXPECT_EQ(TaskIDs(), (std::set<std::string>{inventory, shard, other}));
  EXPECT_EQ(Incoming().Status, syncapi::SyncStatusCancelling);
  EXPECT_EQ(ServerMode(), "readonly");

  tasks_.FailCancelOf(inventory, false);
  ASSERT_TRUE(Pass());
  EXPECT_EQ(TaskIDs(), std::set<std::string>{other});
  EXPECT_EQ(Incoming().Status, syncapi::SyncStatusInactive);
}

TEST_F(IncomingDriverTest, TheIncomingLoopRunsAlwaysAndWaitsLongerAfterSuccesses) {
  auto pass = service_->incomingLoop();
  EXPECT_EQ(pass(ctx(), 1ms), std::make_pair(true, Duration(60s)));
  EXPECT_EQ(pass(ctx(), 60s), std::make_pair(true, Duration(90s)));
  // A cancellation without a source to tell fails at once.
  ASSERT_TRUE(service_->updateStateIncoming(ctx(), [](SynchronizationState& s) -> Result<ShardChanges> {
    s.Incoming.Status = syncapi::SyncStatusCancelling;
    return ShardChanges{};
  }));
  EXPECT_EQ(pass(ctx(), 90s), std::make_pair(true, Duration(5s)));
  const logLine failed = Logged("error", "Failed to update incoming synchronization tasks");
  EXPECT_NE(failed.fields.value("error", "").find("CreateMasterClient failed"), std::string::npos)
      << failed.fields.dump();
  Configure("running");
  EXPECT_EQ(pass(ctx(), 5s), std::make_pair(true, Duration(60s)));

  rebuild_ = std::jthread([this] { service_->RunSynchronizationLoop(ctx()); });
  ASSERT_TRUE(Eventually([&] { return service_->LoopExists("incoming"); }, kDriverBound));
  ASSERT_TRUE(Eventually([&] { return Count("debug", "Adding sync update loop") >= 1; }, kDriverBound));
  EXPECT_EQ(Logged("debug", "Adding sync update loop").fields["key"], "incoming");
}

}  // namespace
}  // namespace corvanesync::syncmaster
