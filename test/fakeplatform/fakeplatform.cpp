/*
 * Runs a cloud platform in the test process: a TLS gRPC server whose services share one object,
 * one mutex and one journal. A client logs in for a token, sends it as bearer with later calls,
 * and reads or updates the replication record. The record's status comes either from scripted
 * steps, moved on by reads, or, with a target side, from a course that runs against a cluster and
 * reports back. Start brings up cluster, forwarder and server in that order, and the destructor
 * ends the server and the courses before the forwarder they rely on.
 */
#include "fakeplatform/fakeplatform.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/certificates/certificates.h"
#include "base/runtime/event.h"
#include "data/v1/data.grpc.pb.h"
#include "fakeplatform/target_replication.h"
#include "iam/v1/iam.grpc.pb.h"
#include "replication/v1/replication.grpc.pb.h"
#include "tools/v1/tools.grpc.pb.h"

namespace corvanesync::fakeplatform {
namespace {

using grpc::ServerContext;
using grpc::StatusCode;

// How long a cancellation that need not wait for consistency gives the
// source to let go.
constexpr Duration kForcedCancelTimeout = std::chrono::seconds(60);

// All three are PEM texts: ca is what a client must trust, and the chain and key are presented by
// both the gRPC server and the forwarder.
struct TestCertificates {
  std::string ca;
  std::string serverChain;
  std::string serverKey;
};

// Makes a CA and has it sign a server certificate, anew for each platform, so a client must take
// the CA from the running instance.
Result<TestCertificates> MakeCertificates() {
  auto ca = CS_TRY(certificates::CreateCertificate(
      {.CommonName = "fakeplatform test CA", .ValidFor = std::chrono::hours(24), .IsCA = true, .ECDSACurve = "P256"}));
  auto signer = CS_TRY(certificates::LoadCAFromPEM(ca.Certificate, ca.Key));
  auto server = CS_TRY(certificates::CreateCertificate({.CommonName = "fakeplatform",
                                                        .Hosts = {"127.0.0.1", "localhost"},
                                                        .ValidFor = std::chrono::hours(24),
                                                        .ECDSACurve = "P256"},
                                                       &signer));
  return TestCertificates{.ca = ca.Certificate, .serverChain = server.Certificate, .serverKey = server.Key};
}

}  // namespace

// Implements the services in one class so that a login in one is known to the others and one
// journal gives the order of calls across them. gRPC may run handlers on several threads at once,
// so each handler takes mu_ before it touches shared state.
class FakePlatform::Impl final : public cloud::tools::v1::ToolsService::Service,
                                 public cloud::iam::v1::IAMService::Service,
                                 public cloud::data::v1::DataService::Service,
                                 public cloud::replication::v1::ReplicationService::Service {
 public:
  explicit Impl(Scenario scenario) : scenario_(std::move(scenario)) {
    record_ = scenario_.record;
    steps_.assign(scenario_.steps.begin(), scenario_.steps.end());
  }

  grpc::Status GetLatestVersion(ServerContext*, const cloud::tools::v1::GetLatestVersionRequest* req,
                                cloud::tools::v1::ToolsVersion* resp) override {
    std::lock_guard lock(mu_);
    if (auto st = Enter(kGetLatestVersion); !st.ok()) return st;
    lastVersionRequest_ = *req;
    resp->set_latest_version("9.9.9");
    resp->set_download_url(scenario_.downloadURL);
    resp->set_is_compatible(scenario_.compatible);
    return grpc::Status::OK;
  }

  grpc::Status AuthenticateAPIKey(ServerContext*, const cloud::iam::v1::AuthenticateAPIKeyRequest* req,
                                  cloud::iam::v1::AuthenticateAPIKeyResponse* resp) override {
    std::lock_guard lock(mu_);
    if (auto st = Enter(kAuthenticateAPIKey); !st.ok()) return st;
    if (req->id() != scenario_.apiKey || req->secret() != scenario_.apiSecret) {
      return {StatusCode::UNAUTHENTICATED, "invalid API key or secret"};
    }
    // The counter makes each login's token different: for the key "k" the first is "token-k-1" and
    // the next "token-k-2". Earlier ones stay valid beside it.
    const std::string token = fmt::format("token-{}-{}", scenario_.apiKey, ++issued_);
    tokens_.insert(token);
    resp->set_token(token);
    // Only told to the client: tokens do not lapse with time here, just through ExpireTokens.
    resp->mutable_time_to_live()->set_seconds(scenario_.tokenTTLSeconds);
    return grpc::Status::OK;
  }

  grpc::Status RenewAPIKeyToken(ServerContext* ctx, const cloud::iam::v1::RenewAPIKeyTokenRequest* req,
                                cloud::iam::v1::RenewAPIKeyTokenResponse* resp) override {
    std::lock_guard lock(mu_);
    if (auto st = EnterAuthenticated(ctx, kRenewAPIKeyToken); !st.ok()) return st;
    // The token to renew comes in the request and is checked apart from the bearer token. It stays
    // the same; the answer only gives a new lifetime.
    if (!tokens_.contains(req->token())) return {StatusCode::NOT_FOUND, "unknown token"};
    resp->mutable_time_to_live()->set_seconds(scenario_.renewedTTLSeconds);
    return grpc::Status::OK;
  }

  grpc::Status GetDeployment(ServerContext* ctx, const cloud::common::v1::IDOptions* req,
                             cloud::data::v1::Deployment* resp) override {
    std::lock_guard lock(mu_);
    if (auto st = EnterAuthenticated(ctx, kGetDeployment); !st.ok()) return st;
    if (req->id() != scenario_.deploymentID) return {StatusCode::NOT_FOUND, "deployment not found"};
    *resp = scenario_.deployment;
    return grpc::Status::OK;
  }

  grpc::Status GetDeploymentReplication(ServerContext* ctx, const cloud::common::v1::IDOptions* req,
                                        cloud::replication::v1::DeploymentReplication* resp) override {
    Event released;
    {
      std::lock_guard lock(mu_);
      if (auto st = EnterAuthenticated(ctx, kGetDeploymentReplication); !st.ok()) return st;
      if (req->id() != scenario_.deploymentID) return {StatusCode::NOT_FOUND, "deployment not found"};
      Advance();
      *resp = record_;
      // The answer is complete at this point, so a held read returns the record as it was on
      // arrival, not as it is on release. The wait itself is outside the lock, or
      // ReleaseRecordReads could not get in while a read is held.
      released = readsReleased_;
    }
    WaitAny({released});
    return grpc::Status::OK;
  }
  void HoldRecordReads() {
    std::lock_guard lock(mu_);
    // The event starts out signalled, so reads pass at once until this fresh one takes its place.
    readsReleased_ = Event();
  }
  void ReleaseRecordReads() {
    std::lock_guard lock(mu_);
    readsReleased_.Signal();
  }

  grpc::Status UpdateDeploymentReplication(ServerContext* ctx, const cloud::replication::v1::DeploymentReplication* req,
                                           cloud::replication::v1::DeploymentReplication* resp) override {
    std::lock_guard lock(mu_);
    if (auto st = EnterAuthenticated(ctx, kUpdateDeploymentReplication); !st.ok()) return st;
    if (req->deployment_id() != scenario_.deploymentID) return {StatusCode::NOT_FOUND, "deployment not found"};
    // The status is the platform's own: what the client sends back of it
    // is ignored.
    const auto status = record_.status();
    // Must come before record_ is replaced below, since a start or stop is seen by comparing the
    // old record with the request.
    if (targetCluster) {
      FollowTarget(*req);
    } else {
      // An empty afterStart leaves the current steps running, whereas an empty afterStop clears
      // them, which freezes the phase, progress and message at their last values.
      if (!record_.started() && req->started() && !scenario_.afterStart.empty()) {
        steps_.assign(scenario_.afterStart.begin(), scenario_.afterStart.end());
      }
      if (record_.started() && !req->started()) steps_.assign(scenario_.afterStop.begin(), scenario_.afterStop.end());
    }
    // The whole record is replaced, so fields the client leaves out are lost; only the status
    // saved above is put back.
    record_ = *req;
    *record_.mutable_status() = status;
    *resp = record_;
    return grpc::Status::OK;
  }

  void FailNext(std::string_view method, platformapi::Code code, std::string message) {
    std::lock_guard lock(mu_);
    // The code is cast as it is, so its values must be those of gRPC. Failures queue up per method
    // and are used in the order they were added, one per call.
    failures_[std::string(method)].push_back(grpc::Status(static_cast<StatusCode>(code), std::move(message)));
  }
  std::vector<std::string> Journal() const {
    std::lock_guard lock(mu_);
    return journal_;
  }
  int Calls(std::string_view method) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(journal_.begin(), journal_.end(), method));
  }
  int Unauthenticated() const {
    std::lock_guard lock(mu_);
    return unauthenticated_;
  }
  cloud::tools::v1::GetLatestVersionRequest LastVersionRequest() const {
    std::lock_guard lock(mu_);
    return lastVersionRequest_;
  }
  cloud::replication::v1::DeploymentReplication Record() const {
    std::lock_guard lock(mu_);
    return record_;
  }
  void ExpireTokens() {
    std::lock_guard lock(mu_);
    // Later calls that need a token get UNAUTHENTICATED until the client logs in again; issued_ is
    // not reset, so a new token cannot equal an expired one.
    tokens_.clear();
  }

  void SetSteps(std::vector<Step> steps) {
    std::lock_guard lock(mu_);
    steps_.assign(steps.begin(), steps.end());
  }

  // Whether a bearer token is one of a login that has not expired.
  bool TokenValid(std::string_view token) const {
    // The forwarder calls this for the tokens it is shown, so mu_ must not be held while waiting
    // for the forwarder.
    std::lock_guard lock(mu_);
    return tokens_.contains(std::string(token));
  }
  void SetForwarderEndpoint(std::string endpoint) {
    std::lock_guard lock(mu_);
    forwarderEndpoint_ = std::move(endpoint);
  }

  std::optional<syncapi::SyncCompatibility> TargetCompatibility() const {
    std::lock_guard lock(mu_);
    return course_ ? course_->Compatibility() : std::nullopt;
  }
  std::optional<syncapi::SyncInfo> TargetStatus() const {
    std::lock_guard lock(mu_);
    return course_ ? course_->TargetStatus() : std::nullopt;
  }
  std::shared_ptr<syncapi::MasterAPI> TargetMaster() const {
    std::lock_guard lock(mu_);
    return course_ ? course_->TargetMaster() : nullptr;
  }
  std::optional<std::chrono::steady_clock::time_point> TargetSynchronizeRequested() const {
    std::lock_guard lock(mu_);
    return course_ ? course_->SynchronizeRequested() : std::nullopt;
  }

  // Ends every course of the target side. Not with mu_ held: a course
  // may wait for it to report.
  void EndCourses() {
    // The courses are moved out under the lock and destroyed after it is released, since SetStatus
    // needs mu_ for a last report.
    std::vector<std::unique_ptr<TargetReplication>> ended;
    {
      std::lock_guard lock(mu_);
      ended = std::move(courses_);
      if (course_) ended.push_back(std::move(course_));
    }
    ended.clear();
  }

  std::unique_ptr<fakecluster::Cluster> targetCluster;
  // Destruction in reverse order of declaration would remove tokens_ and mu_ before the forwarder
  // that uses them, which is why ~FakePlatform resets it by hand.
  std::unique_ptr<fakeforwarder::FakeForwarder> forwarder;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  TestCertificates certs;

 private:
  // Journals the call and answers with a queued failure, if any. Called
  // with mu_ held.
  grpc::Status Enter(std::string_view method) {
    journal_.emplace_back(method);
    auto it = failures_.find(std::string(method));
    if (it == failures_.end() || it->second.empty()) return grpc::Status::OK;
    grpc::Status st = it->second.front();
    it->second.pop_front();
    return st;
  }

  // Enter, after checking the bearer token. Called with mu_ held.
  grpc::Status EnterAuthenticated(ServerContext* ctx, std::string_view method) {
    const auto& metadata = ctx->client_metadata();
    const auto found = metadata.find("authorization");
    // gRPC metadata values are not null-terminated, so the length has to be passed along.
    const std::string value = found == metadata.end() ? "" : std::string(found->second.data(), found->second.size());
    constexpr std::string_view kBearer = "bearer ";
    // The prefix must match in lower case: "bearer token-k-1" looks up "token-k-1", while "Bearer
    // token-k-1" is refused.
    if (!value.starts_with(kBearer) || !tokens_.contains(value.substr(kBearer.size()))) {
      // Enter is not reached on this path, so the call is journalled here, and a queued failure
      // stays for the next call that does authenticate.
      journal_.emplace_back(method);
      ++unauthenticated_;
      return {StatusCode::UNAUTHENTICATED, "missing or invalid bearer token"};
    }
    return Enter(method);
  }

  // A start runs a new course of the target side (unless one still
  // runs), a stop cancels it. Called with mu_ held.
  void FollowTarget(const cloud::replication::v1::DeploymentReplication& req) {
    // record_ still holds the state before the update, so an update that repeats started = true
    // begins nothing. A start that comes while a cancelled course is still running begins none
    // either.
    if (!record_.started() && req.started() && (!course_ || course_->Finished())) {
      // A finished course may still be reporting its last status: it ends
      // with the platform, not here under mu_.
      if (course_) courses_.push_back(std::move(course_));
      // From now on the course reports; the scripted steps would overwrite it.
      steps_.clear();
      // Certificate and keyfile are read from the request because record_ is replaced only later.
      // mu_ is held here and SetStatus takes it, so the course must not report from within its
      // constructor on this thread.
      course_ = std::make_unique<TargetReplication>(
          TargetReplicationOptions{.forwarder = forwarder.get(),
                                   .cluster = targetCluster.get(),
                                   .caCertificate = req.certificate_pem(),
                                   .keyfile = req.tls_keyfile(),
                                   .target = {.LogFile = scenario_.target->logFile},
                                   .statusInterval = scenario_.target->statusInterval,
                                   .synchronizeAfter = scenario_.target->synchronizeAfter,
                                   .report = [this](const ReplicationReport& r) { SetStatus(r); }});
    }
    if (record_.started() && !req.started() && course_) {
      const auto& options = req.cancelation_options();
      course_->Stop({.Force = options.data_consistency_not_required(),
                     .ForceTimeout = options.data_consistency_not_required() ? kForcedCancelTimeout : Duration{},
                     .SourceServerMode = options.make_source_deployment_read_only() ? "readonly" : "default"});
    }
  }

  // Locks by itself, unlike the helpers around it, because courses call it from outside. The
  // forwarder endpoint in the status is left alone.
  void SetStatus(const ReplicationReport& report) {
    std::lock_guard lock(mu_);
    auto* status = record_.mutable_status();
    status->set_phase(report.phase);
    status->set_progress(report.progress);
    status->set_message(report.message);
  }

  // One read of the record: the next step of the course. Called with mu_
  // held.
  void Advance() {
    auto* status = record_.mutable_status();
    // The step at the front is applied, then dropped unless it is the last: with steps A, B the
    // reads show A, B, B. With no steps, whatever a course reported stays.
    if (!steps_.empty()) {
      status->set_phase(steps_.front().phase);
      status->set_progress(steps_.front().progress);
      status->set_message(steps_.front().message);
      if (steps_.size() > 1) steps_.pop_front();
    }
    // The order of the conditions matters: reads_ goes up only while the record is started and the
    // setting is not negative. With forwarderAfterReads = 2, the first two such reads compare 0
    // and 1, and the third compares 2 and sets the endpoint, which later updates keep with the
    // rest of the status.
    if (record_.started() && scenario_.forwarderAfterReads >= 0 && reads_++ >= scenario_.forwarderAfterReads) {
      status->set_forwarder_endpoint(forwarderEndpoint_);
    }
  }

  mutable std::mutex mu_;
  const Scenario scenario_;
  cloud::replication::v1::DeploymentReplication record_;          // guarded by mu_
  std::deque<Step> steps_;                                        // guarded by mu_
  int reads_ = 0;                                                 // guarded by mu_
  std::string forwarderEndpoint_;                                 // guarded by mu_
  std::set<std::string> tokens_;                                  // guarded by mu_
  int issued_ = 0;                                                // guarded by mu_
  std::map<std::string, std::deque<grpc::Status>> failures_;      // guarded by mu_
  std::vector<std::string> journal_;                              // guarded by mu_
  Event readsReleased_ = SignaledEvent();                         // guarded by mu_
  int unauthenticated_ = 0;                                       // guarded by mu_
  cloud::tools::v1::GetLatestVersionRequest lastVersionRequest_;  // guarded by mu_
  std::unique_ptr<TargetReplication> course_;                     // guarded by mu_
  std::vector<std::unique_ptr<TargetReplication>> courses_;       // ended ones; guarded by mu_
};

// Gives a sharded deployment whose servers all share one version and volume size; with dbservers =
// 0 it is ready but lists no server.
cloud::data::v1::Deployment ReadyDeployment(std::string name, int dbservers, std::string version, int64_t volumeBytes) {
  cloud::data::v1::Deployment d;
  d.set_name(std::move(name));
  d.mutable_model()->set_model("sharded");
  d.mutable_status()->set_ready(true);
  for (int i = 0; i < dbservers; ++i) {
    auto* server = d.mutable_status()->add_servers();
    server->set_type("Dbserver");
    server->set_version(version);
    server->mutable_data_volume_info()->set_total_bytes(volumeBytes);
  }
  return d;
}

Result<std::unique_ptr<FakePlatform>> FakePlatform::Start(Scenario scenario, int port) {
  const std::string forwarderEndpoint = scenario.forwarderEndpoint;
  const int forwarderLocalPort = scenario.forwarderLocalPort;
  const std::optional<TargetSideScenario> target = scenario.target;
  auto impl = std::make_unique<Impl>(std::move(scenario));
  impl->certs = CS_TRY(MakeCertificates());
  // Whether a cluster exists decides later whether updates drive a real course or the scripted
  // steps, so it is set before the server takes calls.
  if (target) {
    impl->targetCluster =
        CS_TRY_WRAP(fakecluster::Cluster::Start({.coordinators = 1, .agents = 1, .dbservers = target->dbservers}),
                    "fakeplatform: the deployment's cluster");
  }
  // A plain pointer will do: Impl keeps its address when the unique_ptr is moved, and
  // ~FakePlatform resets the forwarder first.
  Impl* self = impl.get();
  impl->forwarder = CS_TRY(fakeforwarder::FakeForwarder::Start(
      {.tls =
           certificates::TLSServerConfig{.certificate_pem = impl->certs.serverChain, .key_pem = impl->certs.serverKey},
       .tokenValid = [self](std::string_view token) { return self->TokenValid(token); },
       .localPort = forwarderLocalPort}));
  // Only now is the forwarder's URL known; an endpoint set in the scenario takes its place.
  impl->SetForwarderEndpoint(forwarderEndpoint.empty() ? impl->forwarder->URL() : forwarderEndpoint);
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({impl->certs.serverKey, impl->certs.serverChain});
  grpc::ServerBuilder builder;
  // With port 0 the system picks a free one, and gRPC writes the bound port into impl->port.
  builder.AddListeningPort(fmt::format("127.0.0.1:{}", port), grpc::SslServerCredentials(tls), &impl->port);
  // The client pings every 30 s even without calls; allow it.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10'000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Impl inherits grpc::Service once per service, so the cast has to say which base is meant.
  builder.RegisterService(static_cast<cloud::tools::v1::ToolsService::Service*>(impl.get()));
  builder.RegisterService(static_cast<cloud::iam::v1::IAMService::Service*>(impl.get()));
  builder.RegisterService(static_cast<cloud::data::v1::DataService::Service*>(impl.get()));
  builder.RegisterService(static_cast<cloud::replication::v1::ReplicationService::Service*>(impl.get()));
  impl->server = builder.BuildAndStart();
  if (!impl->server || impl->port == 0) return Fail(errors::Newf("fakeplatform: cannot listen on port {}", port));
  return std::unique_ptr<FakePlatform>(new FakePlatform(std::move(impl)));
}

FakePlatform::FakePlatform(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakePlatform::~FakePlatform() {
  impl_->ReleaseRecordReads();  // no handler stays blocked in the shutdown
  // Calls still running after one second are cancelled. Once this returns no update can start a
  // further course, so EndCourses sees them all.
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  impl_->EndCourses();       // before the forwarder and the cluster they use
  impl_->forwarder.reset();  // before the tokens it checks
}

int FakePlatform::Port() const { return impl_->port; }
std::string FakePlatform::Endpoint() const { return fmt::format("127.0.0.1:{}", impl_->port); }
const std::string& FakePlatform::CACertificate() const { return impl_->certs.ca; }
fakeforwarder::FakeForwarder& FakePlatform::Forwarder() const { return *impl_->forwarder; }
void FakePlatform::FailNext(std::string_view method, platformapi::Code code, std::string message) {
  impl_->FailNext(method, code, std::move(message));
}
void FakePlatform::HoldRecordReads() { impl_->HoldRecordReads(); }
void FakePlatform::ReleaseRecordReads() { impl_->ReleaseRecordReads(); }
std::vector<std::string> FakePlatform::Journal() const { return impl_->Journal(); }
int FakePlatform::Calls(std::string_view method) const { return impl_->Calls(method); }
int FakePlatform::Unauthenticated() const { return impl_->Unauthenticated(); }
cloud::tools::v1::GetLatestVersionRequest FakePlatform::LastVersionRequest() const {
  return impl_->LastVersionRequest();
}
cloud::replication::v1::DeploymentReplication FakePlatform::Record() const { return impl_->Record(); }
void FakePlatform::SetSteps(std::vector<Step> steps) { impl_->SetSteps(std::move(steps)); }
void FakePlatform::ExpireTokens() { impl_->ExpireTokens(); }
fakecluster::Cluster* FakePlatform::TargetCluster() const { return impl_->targetCluster.get(); }
std::optional<syncapi::SyncCompatibility> FakePlatform::TargetCompatibility() const {
  return impl_->TargetCompatibility();
}
std::optional<syncapi::SyncInfo> FakePlatform::TargetStatus() const { return impl_->TargetStatus(); }
std::shared_ptr<syncapi::MasterAPI> FakePlatform::TargetMaster() const { return impl_->TargetMaster(); }
std::optional<std::chrono::steady_clock::time_point> FakePlatform::TargetSynchronizeRequested() const {
  return impl_->TargetSynchronizeRequested();
}

}  // namespace corvanesync::fakeplatform
