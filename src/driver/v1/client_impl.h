// The concrete client; its operations are spread over client.cpp (core and
// endpoint synchronisation), client_server.cpp (server information and
// administration) and client_databases.cpp (databases and users).
#pragma once

#include <memory>
#include <mutex>

#include "base/loops/background_loop.h"
#include "driver/v1/client.h"

namespace corvanesync::driver {

// Holds the connection and an optional background synchronisation; operations keep no other state.
// It must be owned by a shared_ptr, because Vixel and Replication call shared_from_this, which
// throws std::bad_weak_ptr otherwise.
class client final : public Client, public std::enable_shared_from_this<client> {
 public:
  explicit client(std::shared_ptr<driver::Connection> conn) : conn_(std::move(conn)) {}
  // Stops the background loop even when the owner never called Close. As Close may already have
  // run, it has to tolerate being called again.
  ~client() override { Close(); }

  Result<std::vector<std::shared_ptr<driver::Database>>> AccessibleDatabases(const Context& ctx) override;
  // A new object on each call, made from the connection alone. It sends nothing and does not refer
  // back to the client.
  std::shared_ptr<AsyncJobService> AsyncJob() override { return std::make_shared<AsyncJobService>(conn_); }
  std::shared_ptr<BackupAPI> Backup() override { return std::make_shared<BackupAPI>(conn_); }
  Result<std::shared_ptr<ClusterAPI>> Cluster(const Context& ctx) override;
  std::shared_ptr<driver::Connection> Connection() const override { return conn_; }
  // Null options are allowed and mean the defaults; the same goes for CreateUser.
  Result<std::shared_ptr<driver::Database>> CreateDatabase(const Context& ctx, const std::string& name,
                                                           const CreateDatabaseOptions* options) override;
  Result<std::shared_ptr<driver::User>> CreateUser(const Context& ctx, const std::string& name,
                                                   const UserOptions* options) override;
  // Sends a request and fails when the database is missing. DatabaseExists answers false in that
  // case.
  Result<std::shared_ptr<driver::Database>> Database(const Context& ctx, const std::string& name) override;
  Result<bool> DatabaseExists(const Context& ctx, const std::string& name) override;
  Result<std::vector<std::shared_ptr<driver::Database>>> Databases(const Context& ctx) override;
  // Passes the client itself as an owning pointer and not just the connection, as Replication does
  // too. Neither may be called from the constructor or destructor, where no owning pointer is
  // available.
  std::shared_ptr<VixelAPI> Vixel() override { return std::make_shared<VixelAPI>(shared_from_this()); }

  Result<driver::LogLevels> GetLogLevels(const Context& ctx, const LogLevelsGetOptions* options) override;
  Result<ServerLogs> Logs(const Context& ctx) override;
  Result<std::string> Metrics(const Context& ctx) override;
  Result<std::string> MetricsForSingleServer(const Context& ctx, const std::string& server_id) override;
  std::shared_ptr<ReplicationAPI> Replication() override {
    return std::make_shared<ReplicationAPI>(shared_from_this());
  }
  Result<driver::ServerID> ServerID(const Context& ctx) override;
  Result<driver::ServerMode> ServerMode(const Context& ctx) override;
  Result<driver::ServerRole> ServerRole(const Context& ctx) override;
  Status SetLogLevels(const Context& ctx, const driver::LogLevels& levels, const LogLevelsSetOptions* options) override;
  Status SetServerMode(const Context& ctx, const driver::ServerMode& mode) override;
  Status Shutdown(const Context& ctx, bool remove_from_cluster) override;
  Result<ShutdownInfo> ShutdownInfoV2(const Context& ctx) override;
  Status ShutdownV2(const Context& ctx, bool remove_from_cluster, bool graceful) override;
  Result<ServerStatistics> Statistics(const Context& ctx) override;

  // No database name means the path without a prefix, "/_api/cluster/endpoints"; the name "app"
  // gives "/_db/app/_api/cluster/endpoints".
  Status SynchronizeEndpoints(const Context& ctx) override { return SynchronizeEndpoints2(ctx, ""); }
  Status SynchronizeEndpoints2(const Context& ctx, const std::string& database_name) override;

  Result<std::shared_ptr<driver::User>> User(const Context& ctx, const std::string& name) override;
  Result<bool> UserExists(const Context& ctx, const std::string& name) override;
  Result<std::vector<std::shared_ptr<driver::User>>> Users(const Context& ctx) override;
  Result<VersionInfo> Version(const Context& ctx) override;

  // Ends the background synchronisation only. Requests still work afterwards, because the
  // connection stays in place.
  void Close() override;

  // Starts the background synchronisation; called once, by NewClient.
  // Fails when its thread cannot start.
  Status startSynchronization(Duration interval, Clock& clock);

 private:
  Status echo(const Context& ctx);
  // Shared by Databases and AccessibleDatabases, which differ only in the path.
  Result<std::vector<std::shared_ptr<driver::Database>>> listDatabases(const Context& ctx, std::string_view path);
  // An empty server_id leaves out the "serverId" parameter.
  Result<std::string> metrics(const Context& ctx, const std::string& server_id);

  // The pointer is set once and never changes, so it is read without a lock. The connection behind
  // it does change: synchronisation replaces its endpoints.
  const std::shared_ptr<driver::Connection> conn_;

  std::mutex syncMu_;
  // Declared after conn_ and syncMu_, so it is destroyed before them.
  std::unique_ptr<loops::BackgroundLoop> sync_;  // guarded by syncMu_
};

// One endpoint synchronisation on `conn`; used by the client and by its
// background task, which holds only the connection.
Status synchronizeEndpoints(driver::Connection& conn, const Context& ctx, const std::string& database_name);

}  // namespace corvanesync::driver
