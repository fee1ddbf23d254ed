// A simulated CorvaneGraph platform: the tools, identity, data and
// replication gRPC services over TLS on loopback, with a certificate of a
// test CA made when it starts, and the forwarder endpoint at the far end of
// the agent's tunnel (over TLS with the same certificate; its upgrades need
// a token of a login).
//
// The scenario scripts what the platform answers: whether the tool is
// compatible, the API key that logs in and the token lifetime, and the
// replication record's course (one step per read, the last step repeating;
// the forwarder endpoint appearing after a number of reads). Errors can be
// queued per method. Like the real service, the data and replication
// services and the token renewal refuse every call without the bearer
// token of a login ("authorization: bearer <token>").
//
// With a target side in the scenario the platform also plays the
// deployment: a start of the replication runs this project's sync master
// and worker on a simulated cluster of the platform's, synchronizing from
// the agent through the tunnel (target_replication.h), and the record's
// status follows the target master's instead of the scripted steps.
//
// All methods are safe from any thread while the server runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/status.h"
#include "base/errors/error.h"
#include "data/v1/data.pb.h"
#include "fakecluster/fakecluster.h"
#include "fakeforwarder/fakeforwarder.h"
#include "replication/v1/replication.pb.h"
#include "syncapi/peer_api.h"
#include "syncapi/sync_info.h"
#include "syncapi/synchronization.h"
#include "tools/v1/tools.pb.h"

namespace corvanesync::fakeplatform {

namespace cloud = ::corvanedb::cloud;

// The method names the journal and FailNext use.
inline constexpr std::string_view kGetLatestVersion = "GetLatestVersion";
inline constexpr std::string_view kAuthenticateAPIKey = "AuthenticateAPIKey";
inline constexpr std::string_view kRenewAPIKeyToken = "RenewAPIKeyToken";
inline constexpr std::string_view kGetDeployment = "GetDeployment";
inline constexpr std::string_view kGetDeploymentReplication = "GetDeploymentReplication";
inline constexpr std::string_view kUpdateDeploymentReplication = "UpdateDeploymentReplication";

struct Step {
  std::string phase = {};
  float progress = 0;
  std::string message = {};
};

// The deployment's own cluster and the platform's side of the
// synchronization.
struct TargetSideScenario {
  int dbservers = 1;
  // Where the target's master and worker log; empty: nowhere.
  std::string logFile = {};
  // How often the platform reads the target master's status.
  Duration statusInterval = std::chrono::seconds(1);
  // How long the platform waits, once the agent's master has answered it,
  // before it asks the target master to synchronize.
  Duration synchronizeAfter = Duration::zero();
};

struct Scenario {
  bool compatible = true;
  std::string downloadURL = "https://cloud.corvanegraph.com/downloads";
  std::string apiKey = "test-key";
  std::string apiSecret = "test-secret";
  int64_t tokenTTLSeconds = 3600;
  // The lifetime that renewals report.
  int64_t renewedTTLSeconds = 3600;
  std::string deploymentID = "test-deployment";
  // The record as it stands before the first read (its status is replaced
  // by the steps).
  cloud::replication::v1::DeploymentReplication record = {};
  std::vector<Step> steps = {};
  // Reads of a started record before the forwarder endpoint shows; -1 never.
  int forwarderAfterReads = -1;
  // The endpoint the record names; empty: the simulated forwarder's URL.
  std::string forwarderEndpoint = {};
  // Where the simulated forwarder accepts the connections it forwards to
  // the agent (0: any free port).
  int forwarderLocalPort = 0;
  // The course of the record once an update starts it (kept as it is
  // when empty), and once an update stops a started record.
  std::vector<Step> afterStart = {};
  std::vector<Step> afterStop = {{.phase = "Stopping", .progress = 1}, {.phase = "Completed", .progress = 1}};
  cloud::data::v1::Deployment deployment = {};
  // With a target side, started and stopped replications follow it and
  // the steps after start and stop are not used.
  std::optional<TargetSideScenario> target = std::nullopt;
};

// A deployment record that is ready for a migration: `dbservers` servers of
// type "Dbserver" at `version`, each with a data volume of `volumeBytes`,
// of model "sharded".
cloud::data::v1::Deployment ReadyDeployment(std::string name, int dbservers, std::string version, int64_t volumeBytes);

class FakePlatform {
 public:
  // Listens on 127.0.0.1 (port 0: any free port).
  static Result<std::unique_ptr<FakePlatform>> Start(Scenario scenario, int port = 0);
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  int Port() const;
  // "127.0.0.1:<port>", an endpoint for the client.
  std::string Endpoint() const;
  // The test CA's certificate (PEM) that the server's certificate chains to.
  const std::string& CACertificate() const;
  // The simulated forwarder endpoint: its URL, port and knobs.
  fakeforwarder::FakeForwarder& Forwarder() const;

  // The next call of `method` fails with `code` and `message`.
  void FailNext(std::string_view method, platformapi::Code code, std::string message);
  // Reads of the replication record are journaled, then answered only
  // once released: a test acts while a client waits for the answer.
  void HoldRecordReads();
  void ReleaseRecordReads();
  // The methods called so far, in order, refused calls included.
  std::vector<std::string> Journal() const;
  int Calls(std::string_view method) const;
  // Calls refused for a missing or unknown bearer token.
  int Unauthenticated() const;
  // The last version-check request.
  cloud::tools::v1::GetLatestVersionRequest LastVersionRequest() const;
  // The record as stored now.
  cloud::replication::v1::DeploymentReplication Record() const;
  // Replaces the remaining course of the record.
  void SetSteps(std::vector<Step> steps);
  // Every token issued so far expires: calls and renewals carrying one are
  // refused (UNAUTHENTICATED); a new login gets a new token.
  void ExpireTokens();

  // With a target side: the deployment's cluster (null without).
  fakecluster::Cluster* TargetCluster() const;
  // The target master's compatibility answer and its status as last read,
  // for the latest started replication.
  std::optional<syncapi::SyncCompatibility> TargetCompatibility() const;
  std::optional<syncapi::SyncInfo> TargetStatus() const;
  // The target master's REST client for the latest started replication,
  // as the platform asks it (null until its target side runs): for what
  // an operator asks a target master, the checksum routes among them.
  std::shared_ptr<syncapi::MasterAPI> TargetMaster() const;
  // When the platform first asked the target master to synchronize, for
  // the latest started replication.
  std::optional<std::chrono::steady_clock::time_point> TargetSynchronizeRequested() const;

  class Impl;

 private:
  explicit FakePlatform(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvanesync::fakeplatform
