// The incoming operations against the simulated cluster, with the source
// master a recording stand-in reached through a client cache that hands
// out one client: what Synchronize and CancelSynchronization record
// reaches the agency, and what they must not tell (the source's
// credentials) appears in no log line and no status.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/sync_service.h"
#include "json/codec.h"
#include "master/cluster_configuration.h"
#include "syncapi/errors.h"
#include "syncapi/server/testing.h"

namespace corvanesync::syncmaster {
namespace {

using testing::SyncServiceTest;

// The agency key of the incoming record, read directly so that the tests see what was stored and
// not merely what the service holds in memory.
constexpr std::string_view kIncomingPath = "/corvanedb/corvanesync/synchronizationState/incoming";
// This key and the token below are distinctive enough that finding either in a text can only mean
// that it leaked there.
constexpr std::string_view kIncomingClientKey = "client-key-secret-4711";
constexpr std::string_view kIncomingToken = "client-token-secret-0815";

// A client of the source's masters: its endpoint list is the one the
// test says the source's masters report.
class incomingSourceClient final : public syncapi::API {
 public:
  // The master is shared with the fixture, so a test can change the source's answers after the
  // service has already obtained this client.
  explicit incomingSourceClient(std::shared_ptr<server::testing::RecordingMaster> master)
      : master_(std::move(master)) {}
  corvanesync::Status Close() override { return Ok(); }
  syncapi::Endpoint Endpoint() const override {
    // Returns a copy made under the lock, so a later SetEndpoints does not alter a list already
    // handed out.
    std::lock_guard lock(mu_);
    return endpoints_;
  }
  corvanesync::Status Health(const Context&) override { return Ok(); }
  std::shared_ptr<syncapi::MasterAPI> Master() override { return master_; }
  // Calls that these tests do not expect answer with an error, so an operation that starts to
  // depend on one fails visibly.
  Result<syncapi::Role> Role(const Context&) override { return Fail(errors::New("not asked")); }
  void SetShared() override {}
  // Succeeds without changing anything: the list that a real synchronization would discover has
  // been put in place through SetEndpoints.
  Result<bool> SynchronizeMasterEndpoints(const Context&) override { return true; }
  Result<syncapi::VersionInfo> Version(const Context&) override { return Fail(errors::New("not asked")); }
  std::shared_ptr<syncapi::WorkerAPI> Worker() override { return nullptr; }
  corvanesync::Status GetDirectMQMessagesRaw(const Context&, const std::string&,
                                             const syncapi::RawAnswerSink&) override {
    return Fail(errors::New("not asked"));
  }
  void SetEndpoints(syncapi::Endpoint endpoints) {
    std::lock_guard lock(mu_);
    endpoints_ = std::move(endpoints);
  }

 private:
  std::shared_ptr<server::testing::RecordingMaster> master_;
  mutable std::mutex mu_;
  syncapi::Endpoint endpoints_;  // guarded by mu_
};

// Hands out the same client whatever the authentication is. A difference in certificates can
// therefore show up only through the service's comparison of requests, not through a refused
// connection.
class incomingSourceCache final : public syncapi::Cacher {
 public:
  explicit incomingSourceCache(std::shared_ptr<syncapi::API> client) : client_(std::move(client)) {}
  Result<std::shared_ptr<syncapi::API>> GetClient(const syncapi::EndpointsCreator& source,
                                                  const syncapi::Authentication&, bool) override {
    // Counted before the endpoints are examined, so a refused attempt counts as well and zero
    // proves that no client was asked for.
    ++asked_;
    // Refuses an empty list as the real cache does.
    if (source.GetEndpoints().IsEmpty()) {
      return Fail(errors::Wrap(syncapi::PreconditionFailedError(), "no endpoints configured"));
    }
    return client_;
  }
  int Asked() const { return asked_; }

 private:
  std::shared_ptr<syncapi::API> client_;
  std::atomic<int> asked_ = 0;
};

// Runs the service against a simulated cluster with a scripted source. No incoming driver is
// started here, so a status stays where an operation or SetIncomingStatus has put it, which lets
// the tests check each state at leisure.
class IncomingOperationsTest : public SyncServiceTest {
 protected:
  void SetUp() override {
    SyncServiceTest::SetUp();
    StartService(false);
    // The source is this very cluster as its masters describe it, so that
    // every rule holds unless a test breaks one.
    auto config = GetClusterConfiguration(ctx(), targetMasters_, *client_);
    ASSERT_TRUE(config) << config.error().Message();
    sourceMaster_->clusterConfiguration = *config;
    sourceMaster_->messageQueueConfig.Endpoints = syncapi::Endpoint{"https://source-mq:8629"};
    // A third recognizable secret, this one coming from the source's answer rather than from the
    // request. The tests on leaks and on sealing look for it too.
    sourceMaster_->messageQueueConfig.Authentication.ClientToken = "source-queue-token";
    sourceMaster_->messageQueueConfig.TokenTTL = std::chrono::hours(2);
  }
  // Builds a new service in place of the current one over the same cluster and log, so a test can
  // call it again to change the switch after SetUp has run.
  void StartService(bool incomingSyncDisallowed) {
    service_ = std::make_unique<synchronizationService>(
        synchronizationServiceConfig{.clientCache = sourceCache_,
                                     .agencyController = *this,
                                     .client = client_,
                                     .taskAPI = *taskAPI_,
                                     .mqAPI = mq_,
                                     .incomingSyncDisallowed = incomingSyncDisallowed,
                                     .stateSecret = kStateSecret},
        logging::NewLogger({{.writer = lines_}}), clock_);
    ASSERT_TRUE(service_->Initialize(ctx()));
  }
  // A request for `endpoints`, which the source's masters then report.
  syncapi::SynchronizationRequest Request(syncapi::Endpoint endpoints, const std::string& cert = "cert-A",
                                          std::optional<bool> force = {}) {
    // Sets what the source reports to the very list being requested, so the endpoints the service
    // stores are the ones the test named. Building a request thus changes the shared client, and
    // should come right before its use.
    sourceClient_->SetEndpoints(endpoints);
    syncapi::SynchronizationRequest r;
    r.Source = std::move(endpoints);
    r.Authentication.ClientCertificate = cert;
    r.Authentication.ClientKey = std::string(kIncomingClientKey);
    r.Authentication.CACertificate = "ca-cert";
    r.Authentication.ClientToken = std::string(kIncomingToken);
    // Three cases matter here: unset, true and false. Unset is not the same as false where
    // warnings are concerned.
    r.Force = force;
    return r;
  }
  corvanesync::Status Synchronize(const syncapi::SynchronizationRequest& r) {
    return service_->Synchronize(ctx(), targetMasters_, r);
  }
  nlohmann::json StoredIncoming() { return cluster_->agency().Get(std::string(kIncomingPath)); }
  // Starts at 0 and rises with each stored change, so comparing two values shows whether an
  // operation wrote at all.
  int64_t Version() { return service_->cloneState().version; }
  // Sets the status directly through the service's own update path, standing in for progress that
  // the drivers would otherwise make.
  void SetIncomingStatus(const syncapi::SyncStatus& status) {
    ASSERT_TRUE(service_->updateStateIncoming(ctx(), [&](SynchronizationState& s) -> Result<ShardChanges> {
      s.Incoming.Status = status;
      return ShardChanges{};
    }));
  }
  // Looks for a substring in any line logged so far, including those from an earlier service of
  // the same test, since the writer is shared.
  bool Logged(std::string_view text) {
    for (const auto& line : lines_->Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  const Context& ctx() { return ctx_.ctx(); }

  server::testing::RecordingMaster targetMasters_;
  // The order of these members matters: the client takes the master and the cache takes the client
  // in their initializers, and members are initialized in the order of their declaration.
  std::shared_ptr<server::testing::RecordingMaster> sourceMaster_ =
      std::make_shared<server::testing::RecordingMaster>();
  std::shared_ptr<incomingSourceClient> sourceClient_ = std::make_shared<incomingSourceClient>(sourceMaster_);
  incomingSourceCache sourceCache_{sourceClient_};
};

TEST_F(IncomingOperationsTest, SynchronizeIsRefusedWhereIncomingSyncIsDisallowed) {
  // Replaces the service from SetUp, which allows incoming synchronization.
  StartService(true);
  auto refused = Synchronize(Request({"https://a:8629"}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(syncapi::IsPreconditionFailed(refused.error()));
  EXPECT_EQ(refused.error().Message(), "incoming sync is not allowed for this instance: precondition failed");
  EXPECT_TRUE(Logged("Got Synchronize request, but sync is not allowed for this instance"));
  // Nothing was validated, contacted or written.
  EXPECT_EQ(sourceCache_.Asked(), 0);
  // The source has recorded no call, and the unchanged version below shows that the state was not
  // written either.
  EXPECT_TRUE(sourceMaster_->log.Take().empty());
  EXPECT_EQ(Version(), 0);
  // An empty request gets the precondition error and not one about its content, which fixes the
  // order: the switch is examined before the validation.
  auto invalid = Synchronize({});
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(syncapi::IsPreconditionFailed(invalid.error())) << invalid.error().Message();

  // The check of a possible source still works there.
  auto compatible = service_->CheckCompatibility(ctx(), targetMasters_, Request({"https://a:8629"}));
  ASSERT_TRUE(compatible) << compatible.error().Message();
  EXPECT_TRUE(compatible->Errors.empty());
}

// Covers the three ways a request can meet a configured synchronization: unchanged, same
// credentials with other endpoints, and a conflict.
TEST_F(IncomingOperationsTest, SynchronizeStoresTheRequestOnceAndAnswersRepeatsByTheirCredentials) {
  ASSERT_TRUE(Synchronize(Request({"https://a:8629", "https://b:8629"})));
  nlohmann::json stored = StoredIncoming();
  EXPECT_EQ(stored["state"], "initializing") << stored.dump();
  EXPECT_EQ(stored["source"], nlohmann::json::array({"https://a:8629", "https://b:8629"}));
  // The queue configuration comes from the source's answer, so finding its token shows that it was
  // fetched and stored along with the request.
  EXPECT_EQ(service_->cloneState().Incoming.RemoteMessageQueueConfig.Authentication.ClientToken, "source-queue-token");
  // Kept for the loop below, where no repeat may draw a new ID.
  const std::string clusterID = service_->cloneState().ClusterID;
  EXPECT_EQ(clusterID.size(), 20u);
  const int64_t written = Version();

  struct Repeat {
    std::string name;
    syncapi::Endpoint endpoints;
    std::string cert;
    std::string wantError;  // empty: accepted
    syncapi::Endpoint wantSource;
  };
  // The rows build on each other. The second turns the stored [a b] into [b c], and the two
  // refusals after it expect [b c] both in the error text and in the state.
  const std::vector<Repeat> repeats = {
      {"same set in another order",
       {"https://b:8629", "https://a:8629"},
       "cert-A",
       "",
       {"https://a:8629", "https://b:8629"}},
      {"overlapping set", {"https://b:8629", "https://c:8629"}, "cert-A", "", {"https://b:8629", "https://c:8629"}},
      {"other certificate",
       {"https://b:8629", "https://c:8629"},
       "cert-B",
       "failed to update incoming sync: synchronization already configured to [https://b:8629 https://c:8629]: "
       "precondition failed",
       {"https://b:8629", "https://c:8629"}},
      {"other source and certificate",
       {"https://d:8629"},
       "cert-B",
       "failed to update incoming sync: synchronization already configured to [https://b:8629 https://c:8629]: "
       "precondition failed",
       {"https://b:8629", "https://c:8629"}},
  };
  int64_t version = written;
  for (const Repeat& r : repeats) {
    // Building the request also makes the source report the row's endpoints, so each repeat is
    // compared with what the source would answer at that moment.
    auto got = Synchronize(Request(r.endpoints, r.cert));
    if (r.wantError.empty()) {
      ASSERT_TRUE(got) << r.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << r.name;
      EXPECT_TRUE(syncapi::IsPreconditionFailed(got.error())) << r.name;
      EXPECT_EQ(got.error().Message(), r.wantError) << r.name;
    }
    const SynchronizationState now = service_->cloneState();
    // Equality disregards the order, which is why the first row can expect the original list after
    // asking for it reversed.
    EXPECT_TRUE(now.Incoming.Source.Equals(r.wantSource)) << r.name;
    // Only a replaced source is a write; the state and the queue stay.
    const bool replaced = !r.wantError.empty() ? false : r.name == "overlapping set";
    // The version is carried from row to row, so a write in one row does not blur the check of the
    // next.
    EXPECT_EQ(now.version, version + (replaced ? 1 : 0)) << r.name;
    version = now.version;
    EXPECT_EQ(now.Incoming.Status, syncapi::SyncStatusInitializing) << r.name;
    EXPECT_EQ(now.Incoming.Authentication.ClientCertificate, "cert-A") << r.name;
    EXPECT_EQ(now.ClusterID, clusterID) << r.name;
  }
  // Of the four repeats one was a write, so the total has moved by exactly 1.
  EXPECT_EQ(version, written + 1);
}

TEST_F(IncomingOperationsTest, SynchronizeRefusesTheReverseDirectionAndACancellingSynchronization) {
  ASSERT_TRUE(service_->OutgoingSynchronization(ctx(), TargetRequest("t1", "https://a:8629")));
  auto reverse = Synchronize(Request({"https://a:8629"}));
  ASSERT_FALSE(reverse);
  EXPECT_EQ(reverse.error().Message(),
            "failed to update incoming sync: synchronization already configured in reverse direction: precondition "
            "failed");

  // A source that shares no endpoint with the target is accepted. The refusal before it has left
  // no source behind, or this would fail as already configured.
  ASSERT_TRUE(Synchronize(Request({"https://z:8629"})));
  SetIncomingStatus(syncapi::SyncStatusCancelling);
  // The same request as the stored one. Outside a cancellation it would be answered as unchanged,
  // so the error shows that the status is examined first.
  auto cancelling = Synchronize(Request({"https://z:8629"}));
  ASSERT_FALSE(cancelling);
  EXPECT_EQ(cancelling.error().Message(),
            "failed to update incoming sync: synchronization is being cancelled: precondition failed");
}

TEST_F(IncomingOperationsTest, WarningsStopSynchronizeOnlyWhenForceIsFalse) {
  // A source forcing the solo-slab model is only a warning.
  sourceMaster_->clusterConfiguration.ForceMevrin = true;
  // Force is explicitly false here, which turns the warning into a refusal.
  auto unforced = Synchronize(Request({"https://a:8629"}, "cert-A", false));
  ASSERT_FALSE(unforced);
  EXPECT_TRUE(syncapi::IsPreconditionFailed(unforced.error()));
  EXPECT_TRUE(unforced.error().Message().starts_with("{\"warnings\":[")) << unforced.error().Message();
  // The refusal happens before the update of the state, so the version is still that of a fresh
  // service.
  EXPECT_EQ(Version(), 0);

  // The warning is still there, yet leaving Force unset lets the request through.
  ASSERT_TRUE(Synchronize(Request({"https://a:8629"}, "cert-A", std::nullopt)));
  EXPECT_EQ(service_->cloneState().Incoming.Status, syncapi::SyncStatusInitializing);
}

// Gathers what a caller or an operator could get to see (errors, log lines and the status) from
// successful and failing calls, then searches all of it for the secrets.
TEST_F(IncomingOperationsTest, TheSourceCredentialsAreNeitherLoggedNorShown) {
  std::vector<std::string> shown;
  ASSERT_TRUE(Synchronize(Request({"https://a:8629"})));
  // This error quotes the stored source, which makes it a likely place for more of the record to
  // slip out.
  auto refused = Synchronize(Request({"https://d:8629"}, "cert-B"));
  ASSERT_FALSE(refused);
  shown.push_back(refused.error().Message());
  // Makes the source's master fail, so that the error text built from a remote failure is covered
  // too.
  sourceMaster_->fail = errors::New("source down");
  refused = Synchronize(Request({"https://e:8629"}));
  ASSERT_FALSE(refused);
  shown.push_back(refused.error().Message());
  sourceMaster_->fail = Error();
  ASSERT_TRUE(service_->CancelSynchronization(ctx(), {}));

  // Collected after the last operation, so the lines of the cancellation are among those searched.
  for (auto& line : lines_->Lines()) shown.push_back(std::move(line));
  // The full form is used because it shows the most of the record.
  shown.push_back(json::Marshal(service_->Status(syncapi::GetSyncStatusDetails("full"))).value());
  for (const auto& text : shown) {
    EXPECT_EQ(text.find(kIncomingClientKey), std::string::npos) << text;
    EXPECT_EQ(text.find(kIncomingToken), std::string::npos) << text;
    // The certificate is no secret in the agency, where it stays readable, but it must not turn up
    // in errors, logs or the status.
    EXPECT_EQ(text.find("cert-A"), std::string::npos) << text;
    EXPECT_EQ(text.find("source-queue-token"), std::string::npos) << text;
  }
}

// The agency holds the source's key and tokens sealed; a master with the
// same secret reads them back, one with another fails and leaves them.
TEST_F(IncomingOperationsTest, TheSourceSecretsAreStoredSealed) {
  ASSERT_TRUE(Synchronize(Request({"https://a:8629"})));
  const nlohmann::json stored = StoredState();
  const std::string raw = stored.dump();
  // Searching the whole state as text finds a secret in any field, not just in those where it is
  // expected.
  for (std::string_view secret : {kIncomingClientKey, kIncomingToken, std::string_view("source-queue-token")}) {
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret << " in " << raw;
  }
  const nlohmann::json& auth = stored["incoming"]["authentication"];
  // The prefix marks a sealed value. Checking for it shows that the field was kept in sealed form
  // and not simply dropped, which the search above could not tell.
  EXPECT_TRUE(auth["clientKey"].get<std::string>().starts_with("sealed1:")) << auth.dump();
  EXPECT_TRUE(auth["clientToken"].get<std::string>().starts_with("sealed1:")) << auth.dump();
  // What is no secret stays readable.
  EXPECT_EQ(auth["clientCertificate"], "cert-A");
  EXPECT_EQ(auth["caCertificate"], "ca-cert");

  // Loads the stored state into another service. Getting the original values back shows that the
  // sealing can be undone with the same secret.
  auto [loaded, same] = Reload(kStateSecret);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  const IncomingSynchronizationState in = same->cloneState().Incoming;
  EXPECT_EQ(in.Authentication.ClientKey, kIncomingClientKey);
  EXPECT_EQ(in.Authentication.ClientToken, kIncomingToken);
  EXPECT_EQ(in.RemoteMessageQueueConfig.Authentication.ClientToken, "source-queue-token");

  // Under another secret (the cluster's was changed) the secrets are
  // skipped in memory, the rest of the record stays, and the stored sealed
  // values stay as they were for a master that can open them.
  auto [rotated, other] = Reload("another-master-secret");
  // Loading succeeds although the sealed values cannot be opened; the loss is confined to the
  // fields checked below.
  ASSERT_TRUE(rotated) << rotated.error().Message();
  const IncomingSynchronizationState dropped = other->cloneState().Incoming;
  EXPECT_EQ(dropped.Authentication.ClientKey, "");
  EXPECT_EQ(dropped.Authentication.ClientToken, "");
  EXPECT_EQ(dropped.Authentication.ClientCertificate, "cert-A");
  EXPECT_EQ(dropped.RemoteMessageQueueConfig.Authentication.ClientToken, "");
  EXPECT_EQ(dropped.Source, in.Source);
  // Compares the sealed text itself with the one read before, so neither an empty value nor a
  // newly sealed one has replaced it.
  EXPECT_EQ(StoredState()["incoming"]["authentication"]["clientKey"], auth["clientKey"]);
}

TEST_F(IncomingOperationsTest, CancelSynchronizationStoresItsOptions) {
  // Nothing is configured yet, so the call already stops at the source client. The error text
  // shows each layer that wrapped the cache's refusal.
  auto none = service_->CancelSynchronization(ctx(), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "can not create source master client: CreateMasterClient failed: GetClient failed: no endpoints "
            "configured: precondition failed");

  ASSERT_TRUE(Synchronize(Request({"https://a:8629"})));
  // One second below the lower bound of 15 seconds for a forced cancellation.
  auto tooShort = service_->CancelSynchronization(ctx(), {.Force = true, .ForceTimeout = std::chrono::seconds(14)});
  ASSERT_FALSE(tooShort);
  EXPECT_TRUE(syncapi::IsBadRequest(tooShort.error())) << tooShort.error().Message();
  // A refused cancellation must not stop the running synchronization.
  EXPECT_EQ(service_->cloneState().Incoming.Status, syncapi::SyncStatusInitializing);

  // Exactly the lower bound, which is accepted.
  auto first = service_->CancelSynchronization(
      ctx(), {.Force = true, .ForceTimeout = std::chrono::seconds(15), .TargetServerMode = "readonly"});
  ASSERT_TRUE(first) << first.error().Message();
  // Cancelling describes the state before this call: false for the first cancellation and true for
  // the repeat below.
  EXPECT_FALSE(first->Cancelling);
  EXPECT_EQ(first->ClusterID, service_->cloneState().ClusterID);
  SynchronizationState s = service_->cloneState();
  EXPECT_EQ(s.Incoming.Status, syncapi::SyncStatusCancelling);
  EXPECT_EQ(s.Incoming.Cancellation.OutgoingSynchronizationTimeout, std::chrono::seconds(15));
  EXPECT_EQ(s.Incoming.Cancellation.TargetServerMode, "readonly");

  // The repeat is not forced and names another option. The stored values are replaced as a whole:
  // the timeout goes from 15 to the default 120 seconds, Force is cleared and the earlier
  // TargetServerMode becomes empty.
  auto second = service_->CancelSynchronization(ctx(), {.SourceServerMode = "default"});
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(second->Cancelling);
  s = service_->cloneState();
  EXPECT_EQ(s.Incoming.Cancellation.OutgoingSynchronizationTimeout, std::chrono::seconds(120));
  EXPECT_FALSE(s.Incoming.Cancellation.Force);
  EXPECT_EQ(s.Incoming.Cancellation.TargetServerMode, "");
  EXPECT_EQ(s.Incoming.Cancellation.SourceServerMode, "default");
}

TEST_F(IncomingOperationsTest, WaitForCancellationAsksTheSourceOnceEvenWithATinyTimeout) {
  ASSERT_TRUE(Synchronize(Request({"https://a:8629"})));
  // With this side already inactive, the wait depends on the source's answer alone.
  SetIncomingStatus(syncapi::SyncStatusInactive);
  // This side inactive, the source still sending to this cluster.
  syncapi::OutgoingSyncInfo sending;
  // The source's list of targets is matched by cluster ID, so an entry with this cluster's own ID
  // means that the source has not let go yet.
  sending.ID = service_->cloneState().ClusterID;
  sending.Status = syncapi::SyncStatusRunning;
  sourceMaster_->status.Outgoing.push_back(sending);
  std::vector<std::string> progress;
  // With a timeout of zero the first pass still asks the source and reports once; the deadline
  // then ends the wait before any pause. The single entry in `progress` proves both.
  auto late = service_->waitForCancellation(ctx(), *sourceClient_, Duration::zero(),
                                            [&](const Error*, const std::string& m) { progress.push_back(m); });
  ASSERT_FALSE(late);
  EXPECT_TRUE(syncapi::IsRequestTimeout(late.error())) << late.error().Message();
  EXPECT_EQ(progress, std::vector<std::string>{"Synchronization is now inactive on the target data center. Waiting "
                                               "for the source data center to be disabled"});

  // Other targets and the source's own incoming side do not keep it.
  sourceMaster_->status.Outgoing[0].ID = "another-cluster";
  sourceMaster_->status.Status = syncapi::SyncStatusRunning;
  sourceMaster_->status.ShardsCount = 3;
  // No entry carries this cluster's ID any more, so the first pass succeeds before the deadline is
  // looked at. The empty callback is allowed and simply not called.
  EXPECT_TRUE(service_->waitForCancellation(ctx(), *sourceClient_, Duration::zero(), {}));
}

TEST_F(IncomingOperationsTest, BarriersNeedAnActiveSynchronization) {
  ASSERT_TRUE(Synchronize(Request({"https://a:8629"})));
  // The three statuses cover never configured, finished and being cancelled. The source stays
  // configured throughout, so it is the status that causes each refusal.
  for (const std::string status : {"", "inactive", "cancelling"}) {
    SetIncomingStatus(syncapi::SyncStatus(status));
    auto create = service_->CreateSynchronizationBarrier(ctx());
    ASSERT_FALSE(create) << status;
    EXPECT_TRUE(syncapi::IsPreconditionFailed(create.error())) << status;
    auto cancel = service_->CancelSynchronizationBarrier(ctx());
    ASSERT_FALSE(cancel) << status;
    EXPECT_EQ(cancel.error().Message(), "incoming synchronization is in invalid state: precondition failed");
  }
  // Discards the calls recorded during Synchronize, so that the comparison at the end holds
  // nothing but the barrier calls.
  sourceMaster_->log.Take();
  SetIncomingStatus(syncapi::SyncStatusRunning);
  ASSERT_TRUE(service_->CreateSynchronizationBarrier(ctx()));
  ASSERT_TRUE(service_->CancelSynchronizationBarrier(ctx()));
  const std::string id = service_->cloneState().ClusterID;
  // The source must be given this cluster's ID in both calls, and creation must come before
  // cancellation.
  EXPECT_EQ(sourceMaster_->log.Take(), (std::vector<std::string>{"CreateOutgoingSynchronizationBarrier(" + id + ")",
                                                                 "CancelOutgoingSynchronizationBarrier(" + id + ")"}));
}

TEST_F(IncomingOperationsTest, BarrierStatusAsksTheSourceOrTheLocalServerMode) {
  // The simulated server stays read-only for the rest of the test, which is what lets the second
  // half tell the two origins of the flag apart.
  cluster_->admin().SetMode("readonly");
  auto local = service_->GetSynchronizationBarrierStatus(ctx());
  ASSERT_TRUE(local) << local.error().Message();
  // There are no shards without a synchronization, so both counts are zero.
  EXPECT_EQ(local->InSyncShards + local->NotInSyncShards, 0);
  EXPECT_TRUE(local->SourceServerReadonly);

  ASSERT_TRUE(Synchronize(Request({"https://a:8629"})));
  ASSERT_TRUE(service_->updateStateIncoming(ctx(), [](SynchronizationState& s) -> Result<ShardChanges> {
    ShardSynchronizationState running{.Database = "db", .Collection = "col", .ShardIndex = 0};
    // The shard is running but InSync is left at its default, so it must be counted as not in
    // sync.
    running.Status = syncapi::SyncStatusRunning;
    s.Incoming.AddShardState(running.CreateShardKey(), running);
    // Naming the shard's key tells the update which shard changed, besides the incoming record
    // itself.
    return ShardChanges{{.Index = running.CreateShardKey()}};
  }));
  // The source says false while the local server is read-only, so the false expected below can
  // only have come from the source.
  sourceMaster_->barrierStatus.SourceServerReadonly = false;
  auto remote = service_->GetSynchronizationBarrierStatus(ctx());
  ASSERT_TRUE(remote) << remote.error().Message();
  EXPECT_EQ(remote->InSyncShards, 0);
  EXPECT_EQ(remote->NotInSyncShards, 1);
  EXPECT_FALSE(remote->SourceServerReadonly);
}

}  // namespace
}  // namespace corvanesync::syncmaster
