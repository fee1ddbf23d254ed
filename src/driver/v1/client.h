// The entry point of the version-1 driver: a client on a `Connection` that
// offers the server-information, administration, database and user
// operations, and keeps the connection's coordinator list up to date.
//
// With a positive SynchronizeEndpointsInterval, NewClient starts one
// background task that asks the cluster for its endpoints at once and then
// after every interval, ignoring every error. The task ends when the client
// is closed or destroyed (Close stops it and waits for it, cancelling a
// synchronisation in flight), so nothing of the client runs after it is
// gone. Apart from that task a client holds no mutable state and may be
// used by any number of tasks at once.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/runtime/clock.h"
#include "driver/v1/authentication.h"
#include "driver/v1/backup_types.h"
#include "driver/v1/connection.h"
#include "driver/v1/database.h"
#include "driver/v1/inventory_types.h"
#include "driver/v1/replication.h"
#include "driver/v1/server_info.h"
#include "driver/v1/user.h"
#include "driver/v1/version.h"
#include "json/record.h"

namespace corvanesync::driver {

struct ClientConfig {
  // Required.
  std::shared_ptr<driver::Connection> Connection{};
  // When set, installed on the connection before the client uses it.
  std::shared_ptr<const driver::Authentication> Authentication{};
  // When positive, the period of the background endpoint synchronisation.
  Duration SynchronizeEndpointsInterval{};
  // The clock the synchronisation period is measured on; null: the real
  // clock. Must outlive the client.
  Clock* SynchronizeEndpointsClock = nullptr;
};

// Default settings of new collections in a new database; members left out
// when zero or empty.
using DatabaseSharding = std::string;
using DatabaseReplicationVersion = std::string;
struct CreateDatabaseDefaultOptions {
  int64_t ReplicationFactor = 0;
  int64_t WriteConcern = 0;
  DatabaseSharding Sharding{};
  DatabaseReplicationVersion ReplicationVersion{};
};
CS_RECORD(CreateDatabaseDefaultOptions, CS_FIELD(ReplicationFactor, "replicationFactor", omitempty),
          CS_FIELD(WriteConcern, "writeConcern", omitempty), CS_FIELD(Sharding, "sharding", omitempty),
          CS_FIELD(ReplicationVersion, "replicationVersion", omitempty))

struct CreateDatabaseUserOptions {
  std::string UserName{};
  std::string Password{};
  std::optional<bool> Active{};
  Json Extra{};
};
CS_RECORD(CreateDatabaseUserOptions, CS_FIELD(UserName, "user", omitempty), CS_FIELD(Password, "passwd", omitempty),
          CS_FIELD(Active, "active", omitempty), CS_FIELD(Extra, "extra", omitempty))

struct CreateDatabaseOptions {
  std::vector<CreateDatabaseUserOptions> Users{};
  // Always sent, as an object.
  CreateDatabaseDefaultOptions Options{};
};
CS_RECORD(CreateDatabaseOptions, CS_FIELD(Users, "users", omitempty), CS_FIELD(Options, "options"))

// The administration objects the client hands out on its connection. They
// send nothing when made.
//
// The cluster's administration (cluster.cpp): every operation applies the
// context's request settings. The ones that start a job in the cluster
// (MoveShard, CleanOutServer, ResignServer) read the job's ID from the
// reply and hand it to the context's job-ID slot, when it holds one.
class ClusterAPI {
 public:
  explicit ClusterAPI(std::shared_ptr<driver::Connection> conn) : conn_(std::move(conn)) {}
  const std::shared_ptr<driver::Connection>& Connection() const { return conn_; }

  // POST "_admin/cluster/cleanOutServer" (200, 202).
  Status CleanOutServer(const Context& ctx, const ServerID& serverID);
  // GET "_db/{database}/_api/replication/clusterInventory" (200).
  Result<driver::DatabaseInventory> DatabaseInventory(const Context& ctx, const driver::Database& db);
  // GET "_admin/cluster/health" (200).
  Result<ClusterHealth> Health(const Context& ctx);
  // Whether the server is among NumberOfServers' cleaned servers (compared
  // byte for byte).
  Result<bool> IsCleanedOut(const Context& ctx, const ServerID& serverID);
  // POST "_admin/cluster/moveShard" (202 only) with the collection's and its
  // database's names as they are.
  Status MoveShard(const Context& ctx, const driver::Collection& col, const ShardID& shard, const ServerID& fromServer,
                   const ServerID& toServer);
  // GET "_admin/cluster/numberOfServers" (200).
  Result<NumberOfServersResponse> NumberOfServers(const Context& ctx);
  // POST "_admin/cluster/removeServer" (200, 202); the body is the ID as a
  // bare JSON string.
  Status RemoveServer(const Context& ctx, const ServerID& serverID);
  // POST "_admin/cluster/resignLeadership" (200, 202).
  Status ResignServer(const Context& ctx, const ServerID& serverID);

 private:
  std::shared_ptr<driver::Connection> conn_;
};
// The server's background jobs (async_job.cpp); the context's request
// settings are not applied. IDs and selectors are escaped path segments.
class AsyncJobService {
 public:
  explicit AsyncJobService(std::shared_ptr<driver::Connection> conn) : conn_(std::move(conn)) {}
  const std::shared_ptr<driver::Connection>& Connection() const { return conn_; }

  // PUT "_api/job/{id}/cancel" (200): whether the server cancelled it. An
  // empty ID, here and in Status and a single Delete, is an
  // InvalidArgumentError, unsent; so is a word that names a group of jobs
  // on these routes ("all", "done", "expired", "pending").
  Result<bool> Cancel(const Context& ctx, const std::string& jobID);
  // DELETE "_api/job/all", ".../expired?stamp=<seconds since 1970>" or
  // ".../{jobID}" (200). A missing stamp or job ID, a job ID that names a
  // group of jobs, and any other type are InvalidArgumentErrors and nothing
  // is sent.
  Result<bool> Delete(const Context& ctx, const AsyncJobDeleteType& deleteType, const AsyncJobDeleteOptions* options);
  // GET "_api/job/{type}" (200), "count" when options give one.
  Result<std::vector<std::string>> List(const Context& ctx, const AsyncJobStatusType& jobType,
                                        const AsyncJobListOptions* options);
  // GET "_api/job/{id}": 200 is "done", 204 "pending".
  Result<AsyncJobStatusType> Status(const Context& ctx, const std::string& jobID);

 private:
  std::shared_ptr<driver::Connection> conn_;
};
// Hot backups (backup.cpp): every operation is a POST to
// "_admin/backup/<operation>" under the context's request settings, its
// result read from the reply's "result" (none without it).
class BackupAPI {
 public:
  explicit BackupAPI(std::shared_ptr<driver::Connection> conn) : conn_(std::move(conn)) {}
  const std::shared_ptr<driver::Connection>& Connection() const { return conn_; }

  // 202; stops the transfer on the route that started it.
  Status Abort(const Context& ctx, const BackupTransferJobID& job);
  // 201; options may be absent (then no body is sent).
  Result<std::pair<BackupID, BackupCreateResponse>> Create(const Context& ctx, const BackupCreateOptions* options);
  Status Delete(const Context& ctx, const BackupID& id);
  // 202; `config` is any JSON value, sent unchanged.
  Result<BackupTransferJobID> Download(const Context& ctx, const BackupID& id, const std::string& remoteRepository,
                                       const Json& config);
  // Options may be absent (then no body is sent).
  Result<std::map<BackupID, BackupMeta>> List(const Context& ctx, const BackupListOptions* options);
  // 200; asks the route that started the transfer.
  Result<BackupTransferProgressReport> Progress(const Context& ctx, const BackupTransferJobID& job);
  // Options may be absent.
  Status Restore(const Context& ctx, const BackupID& id, const BackupRestoreOptions* options);
  Result<BackupTransferJobID> Upload(const Context& ctx, const BackupID& id, const std::string& remoteRepository,
                                     const Json& config);

 private:
  std::shared_ptr<driver::Connection> conn_;
};

struct VixelCreateOptions {
  // The mount point of the service.
  std::string Mount{};
};
struct VixelDeleteOptions {
  std::string Mount{};
  bool Teardown = false;
};

class Client;
// The application-service and replication APIs work through the client.
// Application services (vixel.cpp) do not apply the context's request
// settings; their paths are the server's, not a database's.
class VixelAPI {
 public:
  explicit VixelAPI(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  const std::shared_ptr<Client>& client() const { return client_; }

  // POST "_api/vixel?mount=..." (201) with the zip archive's bytes as an
  // "application/zip" body; a file that cannot be read fails unsent.
  Status InstallVixelService(const Context& ctx, const std::string& zipFile, const VixelCreateOptions& options);
  // DELETE "_api/vixel/service?mount=...&teardown=true|false" (204).
  Status UninstallVixelService(const Context& ctx, const VixelDeleteOptions& options);

 private:
  std::shared_ptr<Client> client_;
};
// A database server's replication (replication.cpp). Only DatabaseInventory
// applies the context's request settings; the others send as they are, so
// that only the connection's own context values (the endpoint to pin)
// reach them. Databases are named by their escaped names below "_db/".
class ReplicationAPI {
 public:
  explicit ReplicationAPI(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  const std::shared_ptr<Client>& client() const { return client_; }

  // POST ".../_api/replication/batch?serverId=<serverID>" (200) with the
  // time to live in fractional seconds.
  Result<std::shared_ptr<Batch>> CreateBatch(const Context& ctx, const driver::Database& db, int64_t serverID,
                                             Duration ttl);
  // GET ".../_api/replication/inventory" (200).
  Result<driver::DatabaseInventory> DatabaseInventory(const Context& ctx, const driver::Database& db);
  // PUT ".../_api/replication/revisions/documents" (200) with the revisions;
  // one document per element of the reply array.
  Result<std::vector<JsonMap>> GetRevisionDocuments(const Context& ctx, const driver::Database& db,
                                                    const std::string& batchID, const std::string& collection,
                                                    const driver::Revisions& revisions);
  // GET ".../_api/replication/revisions/tree" (200).
  Result<RevisionTree> GetRevisionTree(const Context& ctx, const driver::Database& db, const std::string& batchID,
                                       const std::string& collection);
  // PUT ".../_api/replication/revisions/ranges" (200) with the ranges; a
  // resume point of 0 is not sent.
  Result<RevisionRanges> GetRevisionsByRanges(const Context& ctx, const driver::Database& db,
                                              const std::string& batchID, const std::string& collection,
                                              const std::vector<RevisionMinMax>& ranges, RevisionUInt64 resume);

 private:
  std::shared_ptr<Client> client_;
};

class Client {
 public:
  virtual ~Client() = default;

  // --- databases and users ---
  // The databases the connection's user may reach.
  virtual Result<std::vector<std::shared_ptr<driver::Database>>> AccessibleDatabases(const Context& ctx) = 0;
  virtual std::shared_ptr<AsyncJobService> AsyncJob() = 0;
  virtual std::shared_ptr<BackupAPI> Backup() = 0;
  // The cluster administration; on a single server a CorvaneError 412
  // "Cluster expected, found SINGLE server".
  virtual Result<std::shared_ptr<ClusterAPI>> Cluster(const Context& ctx) = 0;
  // The connection as authenticated by NewClient.
  virtual std::shared_ptr<driver::Connection> Connection() const = 0;
  // POST "_db/_system/_api/database" (201); options may be absent.
  virtual Result<std::shared_ptr<driver::Database>> CreateDatabase(const Context& ctx, const std::string& name,
                                                                   const CreateDatabaseOptions* options) = 0;
  // POST "_api/user" (201); options may be absent.
  virtual Result<std::shared_ptr<driver::User>> CreateUser(const Context& ctx, const std::string& name,
                                                           const UserOptions* options) = 0;
  virtual Result<std::shared_ptr<driver::Database>> Database(const Context& ctx, const std::string& name) = 0;
  // False without error when the server answers that it does not exist.
  virtual Result<bool> DatabaseExists(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::vector<std::shared_ptr<driver::Database>>> Databases(const Context& ctx) = 0;
  virtual std::shared_ptr<VixelAPI> Vixel() = 0;

  // --- server information and administration ---
  virtual Result<driver::LogLevels> GetLogLevels(const Context& ctx, const LogLevelsGetOptions* options) = 0;
  virtual Result<ServerLogs> Logs(const Context& ctx) = 0;
  // The raw reply body of "_admin/metrics/v2" (Prometheus text). When the
  // status is refused, the error's CorvaneErrorPayload (errors::As) holds
  // the answer's body.
  virtual Result<std::string> Metrics(const Context& ctx) = 0;
  // As Metrics, of one server through the coordinator (an empty ID: this
  // server).
  virtual Result<std::string> MetricsForSingleServer(const Context& ctx, const std::string& server_id) = 0;
  virtual std::shared_ptr<ReplicationAPI> Replication() = 0;
  virtual Result<driver::ServerID> ServerID(const Context& ctx) = 0;
  virtual Result<driver::ServerMode> ServerMode(const Context& ctx) = 0;
  // "Undefined" for role texts it does not know; a resilient single server
  // is asked whether it leads ("SingleActive") or not ("SinglePassive").
  virtual Result<driver::ServerRole> ServerRole(const Context& ctx) = 0;
  virtual Status SetLogLevels(const Context& ctx, const driver::LogLevels& levels,
                              const LogLevelsSetOptions* options) = 0;
  virtual Status SetServerMode(const Context& ctx, const driver::ServerMode& mode) = 0;
  virtual Status Shutdown(const Context& ctx, bool remove_from_cluster) = 0;
  virtual Result<ShutdownInfo> ShutdownInfoV2(const Context& ctx) = 0;
  virtual Status ShutdownV2(const Context& ctx, bool remove_from_cluster, bool graceful) = 0;
  virtual Result<ServerStatistics> Statistics(const Context& ctx) = 0;

  // --- endpoints ---
  virtual Status SynchronizeEndpoints(const Context& ctx) = 0;
  // Asks "_api/cluster/endpoints" (below the database when one is named)
  // and hands the list to the connection. Errors numbered 403, 501, 0, 9
  // and 11 (a server that does not offer or allow the list) are ignored.
  virtual Status SynchronizeEndpoints2(const Context& ctx, const std::string& database_name) = 0;

  virtual Result<std::shared_ptr<driver::User>> User(const Context& ctx, const std::string& name) = 0;
  virtual Result<bool> UserExists(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::vector<std::shared_ptr<driver::User>>> Users(const Context& ctx) = 0;
  virtual Result<VersionInfo> Version(const Context& ctx) = 0;

  // Stops the background endpoint synchronisation and waits for it to end.
  // Idempotent; the client's operations stay usable.
  virtual void Close() = 0;
};

// InvalidArgumentError "Connection is not set" without a connection; the
// error of SetAuthentication (no task started).
Result<std::shared_ptr<Client>> NewClient(const ClientConfig& config);

}  // namespace corvanesync::driver
