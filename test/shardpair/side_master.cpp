/*
 * Starts a sync master on loopback against a fake cluster and hands it over once it leads and
 * listens. The constructor builds from the bottom up: the cluster service and the local queue come
 * first, because the served master gets plain pointers to both, then two threads that run on the
 * shared context, then a REST client. Shard status calls go through a subclass of the master's
 * API, which copies accepted entries into the reports. AccessPackage stands apart and only makes
 * certificates.
 */
#include "shardpair/side_master.h"

#include <stdexcept>

#include <fmt/format.h>

#include "base/certificates/certificates.h"
#include "base/os/test_util.h"
#include "base/runtime/eventually.h"

namespace corvanesync::shardpair {

namespace {

using namespace std::chrono_literals;

// Both sides run the same sync version, as the compatibility rules want.
constexpr const char* kSideMasterVersion = "1.2.3";
// Under the agent's minimum, since nothing here lives for hours.
constexpr Duration kSideMasterTokenTTL = std::chrono::hours(3);
constexpr Duration kSideMasterStartBound = std::chrono::seconds(60);

}  // namespace

// Appends the whole batch under one lock, so entries of concurrent calls do not interleave.
void ShardReports::Add(bool incoming, const syncapi::ShardStatusEntries& entries) {
  std::lock_guard lock(mu_);
  auto& to = incoming ? incoming_ : outgoing_;
  to.insert(to.end(), entries.begin(), entries.end());
}

// Returns a copy made under the lock, so the caller can walk it while more reports arrive.
syncapi::ShardStatusEntries ShardReports::Incoming() const {
  std::lock_guard lock(mu_);
  return incoming_;
}

syncapi::ShardStatusEntries ShardReports::Outgoing() const {
  std::lock_guard lock(mu_);
  return outgoing_;
}

// The master's own API, keeping the shard status reports it accepted.
class SideMaster::recordingMasterAPI final : public syncmaster::masterAPI {
 public:
  recordingMasterAPI(syncmaster::masterAPIDependencies deps, ShardReports& reports)
      : masterAPI(std::move(deps)), reports_(reports) {}

  corvanesync::Status SynchronizeShardStatus(const Context& ctx, const syncapi::ShardStatusEntries& entries) override {
    // The base handles the report first, and its error leaves here, so a refused report is not
    // recorded.
    CS_CHECK(masterAPI::SynchronizeShardStatus(ctx, entries));
    reports_.Add(true, entries);
    return Ok();
  }
  corvanesync::Status OutgoingSynchronizeShardStatus(const Context& ctx,
                                                     const syncapi::ShardStatusEntries& entries) override {
    CS_CHECK(masterAPI::OutgoingSynchronizeShardStatus(ctx, entries));
    reports_.Add(false, entries);
    return Ok();
  }

 private:
  ShardReports& reports_;
};

// options_ is declared before jwtSecret_, so the secret can be derived from it: "source" gives
// "source-master-secret".
SideMaster::SideMaster(SideMasterOptions options)
    : options_(std::move(options)), jwtSecret_(options_.name + "-master-secret") {
  const std::string& name = options_.name;
  // The port is chosen before anything listens on it, because the cluster configuration, the
  // workers' queue endpoint and the server must all be given the same address.
  endpoint_ = fmt::format("http://127.0.0.1:{}", os::testing::UnusedLoopbackPort());
  fakecluster::Cluster& cluster = *options_.cluster;
  clusterConfig_ = std::make_shared<cluster::MasterConfig>(cluster.endpoints(), options_.clusterJWTSecret, "",
                                                           endpoint_, options_.maxDocumentSize);
  const auto clusterLog = options_.logs->MustGetLogger("cluster");
  auto service = cluster::Cluster::NewCluster(clusterConfig_,
                                              {.auth = clusterLog, .update = clusterLog, .loggerEvents = clusterLog});
  if (!service) throw std::runtime_error(name + ": cluster service: " + service.error().Message());
  clusterService_ = std::move(*service);
  // The callback gives a fixed 1 << 30, or 1,073,741,824, so the figure does not vary with the
  // machine.
  auto queue = direct::NewDirectMessageQueueLocal(
      {.MinimumUsageAllowed = direct::minMinimumUsageAllowed, .UsagePercentage = 100}, *options_.logs, RealClock(),
      [] { return Result<uint64_t>(uint64_t{1} << 30); });
  if (!queue) throw std::runtime_error(name + ": queue: " + queue.error().Message());
  queue_ = std::move(*queue);

  syncapi::WorkerConfiguration workers;
  workers.Cluster.Endpoints = cluster.endpoints();
  workers.Cluster.JWTSecret = options_.clusterJWTSecret;
  workers.Cluster.MaxDocumentSize = options_.maxDocumentSize;
  workers.Cluster.MinReplicationFactor = 1;
  // A shard cannot have more replicas than there are DB servers: with three of them the ceiling is
  // 3.
  workers.Cluster.MaxReplicationFactor = static_cast<int64_t>(cluster.urls(fakecluster::Role::kDBServer).size());
  workers.MessageQueue.Endpoints = syncapi::Endpoint{endpoint_};
  auto served = syncmaster::NewServedMaster(
      {.LogService = options_.logs,
       .Cluster = clusterService_.get(),
       .LocalMQ = queue_.get(),
       .LocalAPI = [this](syncmaster::masterAPIDependencies deps) -> std::unique_ptr<syncmaster::masterAPI> {
         return std::make_unique<recordingMasterAPI>(std::move(deps), reports_);
       }},
      {.DisableTLS = true,
       .ProgramVersion = kSideMasterVersion,
       .ServerEndpoint = endpoint_,
       .MasterJWTSecret = jwtSecret_,
       .WorkerConfiguration = workers,
       .ChannelPrefix = name + "-",
       .WorkerCertValidFor = 24h,
       .DirectMQTokenTTL = kSideMasterTokenTTL,
       .IncomingSyncDisallowed = !options_.incomingSyncAllowed},
      {.DisableTLS = true, .Address = endpoint_.substr(std::string_view("http://").size())});
  if (!served) throw std::runtime_error(name + ": master: " + served.error().Message());
  served_ = std::move(*served);
  // Threads start only when every part is built, so a throw above this line has none to stop.
  clusterServiceThread_ = std::jthread([this] { (void)clusterService_->Run(running_.ctx(), false); });
  masterThread_ = std::jthread([this] { (void)served_->Run(running_.ctx()); });
  if (!testutil::Eventually([&] { return served_->Master().IsLeaderRunning() && served_->Listening(); },
                            kSideMasterStartBound)) {
    // A throwing constructor does not run ~SideMaster, yet the jthread members still join. Without
    // this cancel their loops would go on and the join would not return.
    running_.cancel()();
    throw std::runtime_error(name + ": the master did not lead");
  }
  auto client =
      syncapi::NewCorvaneSyncClient(syncapi::Endpoint{endpoint_}, true, false, nullptr, {.JWTSecret = jwtSecret_});
  if (!client) {
    running_.cancel()();
    throw std::runtime_error(name + ": client: " + client.error().Message());
  }
  client_ = std::move(*client);
}

// Assigning an empty jthread joins the old one, so the cancel must come first. Both threads have
// ended before any member they use is destroyed.
SideMaster::~SideMaster() {
  running_.cancel()();
  masterThread_ = {};
  clusterServiceThread_ = {};
}

syncapi::TLSAuthentication AccessPackage(const std::string& clientName) {
  auto ca = certificates::CreateCertificate({.CommonName = clientName + " CA", .IsCA = true, .ECDSACurve = "P256"});
  if (!ca) throw std::runtime_error("CA: " + ca.error().Message());
  // The new CA is read back from its own PEM to get the signer for the client certificate.
  auto signer = certificates::LoadCAFromPEM(ca->Certificate, ca->Key);
  if (!signer) throw std::runtime_error("CA: " + signer.error().Message());
  auto client =
      certificates::CreateCertificate({.CommonName = clientName, .IsClientAuth = true, .ECDSACurve = "P256"}, &*signer);
  if (!client) throw std::runtime_error("client certificate: " + client.error().Message());
  syncapi::TLSAuthentication auth;
  // The CA's key is left out: the package holds the client's pair and the CA certificate that
  // vouches for it.
  auth.ClientCertificate = client->Certificate;
  auth.ClientKey = client->Key;
  auth.CACertificate = ca->Certificate;
  return auth;
}

}  // namespace corvanesync::shardpair
