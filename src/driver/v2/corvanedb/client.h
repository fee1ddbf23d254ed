// The version-2 driver's entry object: wraps one connection and offers the
// server-level operations (version, role, ID, health, mode, log levels,
// asynchronous jobs), the databases of the server, and raw requests for
// paths without an operation of their own. Immutable after `NewClient`;
// every operation may run from any number of tasks at once and blocks on
// the network until its reply arrives or the context ends.
//
// Failures: a call that fails (transport, modifier, decoding) is returned
// with a call stack; a status other than the operation's success is a
// CorvaneError (shared/errors.h) whose code is the HTTP status, with number
// and message from the reply's envelope where the operation reads it.
// Names taken from data are escaped as one path segment each; an empty one
// is refused before anything is sent (InvalidArgumentError).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/v2/connection/call.h"
#include "driver/v2/corvanedb/database.h"
#include "driver/v2/corvanedb/server_info.h"

namespace corvanesync::corvanedb {

// Raw requests: the prefix segments and the given ones joined into a path,
// sent through the call of the method with no modifiers. The reply and
// error of the call are returned unchanged; no status is judged.
class Requests {
 public:
  Requests(std::shared_ptr<connection::Connection> conn, std::vector<std::string> prefix)
      : conn_(std::move(conn)), prefix_(std::move(prefix)) {}

  Result<connection::Response> Get(const Context& ctx, const connection::Output& output,
                                   const std::vector<std::string>& segments) const;
  Result<connection::Response> Head(const Context& ctx, const connection::Output& output,
                                    const std::vector<std::string>& segments) const;
  Result<connection::Response> Delete(const Context& ctx, const connection::Output& output,
                                      const std::vector<std::string>& segments) const;
  Result<connection::Response> Post(const Context& ctx, const connection::Output& output,
                                    std::optional<connection::Value> body,
                                    const std::vector<std::string>& segments) const;
  Result<connection::Response> Put(const Context& ctx, const connection::Output& output,
                                   std::optional<connection::Value> body,
                                   const std::vector<std::string>& segments) const;
  Result<connection::Response> Patch(const Context& ctx, const connection::Output& output,
                                     std::optional<connection::Value> body,
                                     const std::vector<std::string>& segments) const;

 protected:
  const std::shared_ptr<connection::Connection>& conn() const { return conn_; }

 private:
  std::string Path(const std::vector<std::string>& segments) const;

  std::shared_ptr<connection::Connection> conn_ = {};
  std::vector<std::string> prefix_ = {};
};

struct CreateDatabaseUserOptions {
  std::string UserName = {};
  std::string Password = {};
  std::optional<bool> Active = {};
  nlohmann::json Extra = {};
};
CS_RECORD(CreateDatabaseUserOptions, CS_FIELD(UserName, "user", omitempty), CS_FIELD(Password, "passwd", omitempty),
          CS_FIELD(Active, "active", omitempty), CS_FIELD(Extra, "extra", omitempty))

struct CreateDatabaseDefaultOptions {
  corvanedb::ReplicationFactor ReplicationFactor = {};
  int64_t WriteConcern = 0;
  DatabaseSharding Sharding = {};
  DatabaseReplicationVersion ReplicationVersion = {};
};
CS_RECORD(CreateDatabaseDefaultOptions, CS_FIELD(ReplicationFactor, "replicationFactor", omitempty),
          CS_FIELD(WriteConcern, "writeConcern", omitempty), CS_FIELD(Sharding, "sharding", omitempty),
          CS_FIELD(ReplicationVersion, "replicationVersion", omitempty))

struct CreateDatabaseOptions {
  std::vector<CreateDatabaseUserOptions> Users = {};
  CreateDatabaseDefaultOptions Options = {};
};

class Client : public Requests, public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> NewClient(std::shared_ptr<connection::Connection> conn);

  std::shared_ptr<connection::Connection> Connection() const { return conn(); }

  Result<VersionInfo> Version(const Context& ctx) const { return VersionWithOptions(ctx, nullptr); }
  // "details" is sent only when the options set it.
  Result<VersionInfo> VersionWithOptions(const Context& ctx, const GetVersionOptions* options) const;
  // "Undefined" with the error on failure; a single server in resilient
  // mode is told apart by an echo: "SingleActive", or "SinglePassive" when
  // the echo finds no leader.
  Result<corvanedb::ServerRole> ServerRole(const Context& ctx) const;
  Result<corvanedb::ServerID> ServerID(const Context& ctx) const;
  Result<ClusterHealth> Health(const Context& ctx) const;
  Result<corvanedb::ServerMode> ServerMode(const Context& ctx) const;
  Status SetServerMode(const Context& ctx, const corvanedb::ServerMode& mode) const;
  Result<LogLevels> GetLogLevels(const Context& ctx, const LogLevelsGetOptions* options) const;
  Status SetLogLevels(const Context& ctx, const LogLevels& levels, const LogLevelsSetOptions* options) const;

  Result<std::vector<std::string>> AsyncJobList(const Context& ctx, const AsyncJobStatusType& type,
                                                const AsyncJobListOptions* options) const;
  // "done" for 200; "pending" for 404 and for 204 (the answer for a job
  // still running).
  Result<AsyncJobStatusType> AsyncJobStatus(const Context& ctx, const std::string& jobID) const;
  Result<bool> AsyncJobCancel(const Context& ctx, const std::string& jobID) const;
  // "all", "expired" (needs a stamp) or "single" (needs a job ID); any
  // other type is refused before anything is sent.
  Result<bool> AsyncJobDelete(const Context& ctx, const AsyncJobDeleteType& type,
                              const AsyncJobDeleteOptions* options) const;

  // Checks that the database exists (and is usable) with one request.
  Result<std::shared_ptr<corvanedb::Database>> Database(const Context& ctx, const std::string& name) const;
  // False without an error when the server answers 404.
  Result<bool> DatabaseExists(const Context& ctx, const std::string& name) const;
  Result<std::vector<std::shared_ptr<corvanedb::Database>>> Databases(const Context& ctx) const;
  Result<std::vector<std::shared_ptr<corvanedb::Database>>> AccessibleDatabases(const Context& ctx) const;
  // Success is 201 only; any other answer is the CorvaneError its body
  // states (flag, code, number and message as given).
  Result<std::shared_ptr<corvanedb::Database>> CreateDatabase(const Context& ctx, const std::string& name,
                                                              const CreateDatabaseOptions* options) const;

 private:
  explicit Client(std::shared_ptr<connection::Connection> conn) : Requests(std::move(conn), {}) {}
  Result<std::vector<std::shared_ptr<corvanedb::Database>>> DatabaseList(const Context& ctx,
                                                                         const std::string& path) const;
};

}  // namespace corvanesync::corvanedb
