/*
 * Reads and changes a deployment's replication record over gRPC, and finds, starts and stops the
 * local migration agent. Record reads go through one fetch helper; the three writes share
 * updateRecord, which fetches the record, applies a small lambda and sends the result back. Both
 * routes end in createReplicationStatus. Platform calls take their context from
 * corvaneGraphCallContext, so the token is picked at each method call. Before an agent's PID is
 * reported, isMigrationAgent must confirm that the process is the agent.
 */
#include "app/migration/manager.h"

#include <grpcpp/channel.h>

#include <functional>

#include "app/migration/local_deployment_info.h"
#include "app/platform/auth.h"
#include "app/platform/call.h"
#include "base/os/process.h"
#include "data/v1/data.grpc.pb.h"
#include "replication/v1/replication.grpc.pb.h"

namespace corvanesync::migration {
namespace {

namespace cloud = ::corvanedb::cloud;

constexpr Duration kAgentTerminationTimeout = std::chrono::seconds(10);

using cloud::replication::v1::DeploymentReplication;

// Serves reads and writes alike, so a status has the same form whether it came from a fetch or
// from an update's answer.
DeploymentReplicationStatus createReplicationStatus(const DeploymentReplication& record) {
  DeploymentReplicationStatus s;
  s.Started = record.started();
  s.ForwarderEndpoint = record.status().forwarder_endpoint();
  s.Progress = record.status().progress();
  s.Phase = record.status().phase();
  s.Message = tryParseStatusMessage(record.status().message());
  s.Access = {.AgentCA = record.certificate_pem(), .ClientAuthKeyfile = record.tls_keyfile()};
  // A record without options keeps the struct's defaults, EnsureInSync true and mode "default".
  // The record's flag is the negative of EnsureInSync, so an options message with both flags unset
  // gives these same values.
  if (record.has_cancelation_options()) {
    const auto& o = record.cancelation_options();
    s.CancellationOptions.EnsureInSync = !o.data_consistency_not_required();
    s.CancellationOptions.SourceServerMode =
        std::string(o.make_source_deployment_read_only() ? ServerModeReadOnly : ServerModeDefault);
  }
  return s;
}

Result<DeploymentReplication> fetchCorvaneGraphDeploymentReplication(const Context& ctx, const Connection& conn,
                                                                     const std::string& deploymentID) {
  cloud::common::v1::IDOptions req;
  req.set_id(deploymentID);
  DeploymentReplication record;
  auto stub = cloud::replication::v1::ReplicationService::NewStub(conn);
  CS_CHECK_WRAPF(
      platformapi::Call(ctx,
                        [&](grpc::ClientContext* call) { return stub->GetDeploymentReplication(call, req, &record); }),
      "GetDeploymentReplication failed. id={}", deploymentID);
  return record;
}

// Read, change, send back whole, convert the answer.
Result<DeploymentReplicationStatus> updateRecord(const Context& ctx, const Connection& conn,
                                                 const std::string& deploymentID,
                                                 const std::function<void(DeploymentReplication&)>& change,
                                                 std::string_view failure) {
  // A failed read returns from here with its own text, so `failure` describes the update alone.
  // The caller built `ctx` once, so the read and the update carry the same token.
  DeploymentReplication record = CS_TRY(fetchCorvaneGraphDeploymentReplication(ctx, conn, deploymentID));
  change(record);
  DeploymentReplication updated;
  auto stub = cloud::replication::v1::ReplicationService::NewStub(conn);
  CS_CHECK_WRAP(
      platformapi::Call(
          ctx, [&](grpc::ClientContext* call) { return stub->UpdateDeploymentReplication(call, record, &updated); }),
      failure);
  // The status is taken from the platform's answer, not from the record that was sent.
  return createReplicationStatus(updated);
}

}  // namespace

Manager::Manager(Context ctx, Connection agConnection, std::string agAuthToken)
    : ctx(std::move(ctx)), agConnection(std::move(agConnection)), agAuthToken(std::move(agAuthToken)) {}

// Keeps a pointer and no ownership. agAuthToken stays empty here; the non-null `tokens` is what
// later selects the provider over the fixed token.
Manager::Manager(Context ctx, Connection agConnection, CorvaneGraphTokenProvider& tokens)
    : ctx(std::move(ctx)), agConnection(std::move(agConnection)), tokens(&tokens) {}

Context Manager::corvaneGraphCallContext() const {
  return platformapi::WithAccessToken(ctx, tokens ? tokens->GetToken() : agAuthToken);
}

Status Manager::LogInAgain() const {
  if (!tokens) return Fail(errors::New("no login to repeat: the manager was given a token only"));
  return tokens->LogInAgain(ctx);
}

Result<DeploymentReplicationStatus> Manager::FetchDeploymentReplicationStatus(const std::string& deploymentID) const {
  auto record = fetchCorvaneGraphDeploymentReplication(corvaneGraphCallContext(), agConnection, deploymentID);
  if (!record) {
    // Puts the context's own cancellation error at the root, so a caller can tell a cancelled
    // command from a platform failure; the gRPC text survives in the message.
    if (platformapi::IsCanceled(record.error())) {
      return Fail(errors::WithMessage(errors::ContextCanceled(), record.error().Message()));
    }
    return Fail(record.error());
  }
  return createReplicationStatus(*record);
}

Result<DeploymentReplicationStatus> Manager::StartCorvaneGraphDeploymentReplication(const std::string& deploymentID,
                                                                                    const AccessPackage& access) const {
  // The flag and both credentials travel in one update, so the record is not marked started by one
  // call and given its keys by another. The error text is passed as a view; the formatted
  // temporary lives until updateRecord has returned.
  return updateRecord(
      corvaneGraphCallContext(), agConnection, deploymentID,
      [&](DeploymentReplication& r) {
        r.set_deployment_id(deploymentID);
        r.set_started(true);
        r.set_certificate_pem(access.AgentCA);
        r.set_tls_keyfile(access.ClientAuthKeyfile);
      },
      fmt::format("could not start CorvaneGraph DeploymentReplication. id={}", deploymentID));
}

Result<DeploymentReplicationStatus> Manager::SetCancellationOptions(const std::string& deploymentID,
                                                                    const CancellationOptions& options) const {
  return updateRecord(
      corvaneGraphCallContext(), agConnection, deploymentID,
      [&](DeploymentReplication& r) {
        // Creates the options message when the record has none, so even default options leave it
        // present afterwards. Any mode other than "readonly" is stored as false and reads back as
        // "default".
        auto* o = r.mutable_cancelation_options();
        o->set_data_consistency_not_required(!options.EnsureInSync);
        o->set_make_source_deployment_read_only(options.SourceServerMode == ServerModeReadOnly);
      },
      "could not update DeploymentReplication cancellation options");
}

Result<DeploymentReplicationStatus> Manager::StopCorvaneGraphDeploymentReplication(
    const std::string& deploymentID) const {
  // Clears the flag alone; the credentials and cancellation options fetched with the record are
  // sent back as they were.
  return updateRecord(
      corvaneGraphCallContext(), agConnection, deploymentID, [](DeploymentReplication& r) { r.set_started(false); },
      "could not stop CorvaneGraph DeploymentReplication");
}

Result<LocalDeploymentInfo> Manager::FetchLocalDeploymentInfo(const access::Client& client, bool ignoreMetrics) const {
  // Passes the plain context, so the platform's bearer token is not added for calls to the local
  // cluster.
  return fetchLocalDeploymentInfo(ctx, client, ignoreMetrics);
}

Result<RemoteDeploymentInfo> Manager::FetchCorvaneGraphDeploymentInfo(const std::string& deploymentID) const {
  cloud::common::v1::IDOptions req;
  req.set_id(deploymentID);
  cloud::data::v1::Deployment deployment;
  auto stub = cloud::data::v1::DataService::NewStub(agConnection);
  CS_CHECK_WRAPF(
      platformapi::Call(corvaneGraphCallContext(),
                        [&](grpc::ClientContext* call) { return stub->GetDeployment(call, req, &deployment); }),
      "GetDeployment failed. id={}", deploymentID);
  return createRemoteDeploymentInfo(deployment);
}

Result<os::Pid> Manager::FindAlreadyRunningMigrationAgent(const std::string& pidFile) const {
  const os::Pid pid = CS_TRY(os::FindRunningProcess(pidFile));
  // No process means nothing to identify, so the value goes back as it is. It may be 0 as well as
  // negative: callers must test for below 1, not for -1 alone.
  if (pid < 1) return pid;
  return isMigrationAgent(pid, pidFile) ? pid : -1;
}

Result<std::unique_ptr<launchedAgent>> Manager::StartMigrationAgentInBackground(const AgentAccessPackage& access,
                                                                                const AgentConfig& cfg) const {
  return agentStarter().Start(ctx, cfg, access);
}

Status Manager::StopMigrationAgent(os::Pid pid, const std::string& pidFile) const {
  auto running = os::ProcessExists(pid);
  // `running` is tested before it is dereferenced. A process that has already gone is not refused;
  // it goes on to StopProcessGracefully.
  if (running && *running && !isMigrationAgent(pid, pidFile)) {
    return Fail(errors::Newf("process {} is not the migration agent; it is left alone", pid));
  }
  return os::StopProcessGracefully(ctx, pid, kAgentTerminationTimeout);
}

}  // namespace corvanesync::migration
