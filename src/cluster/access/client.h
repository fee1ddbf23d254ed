// The local cluster client: the one object through which the rest of the
// system reaches the local CorvaneDB cluster. It carries a version-1 driver
// client, a version-2 driver client, an agency handle and a replication
// handle, all over one endpoint list, one HTTP transport and one credential
// source, and offers the cluster operations the sync engine needs beyond
// the drivers' own (client_ops.cpp).
//
// Credentials: a JWT secret gives the database JWT header on both drivers,
// otherwise HTTP basic authentication with the provider's user name and
// password. With re-authentication on, a request answered 401 is sent once
// more with a fresh credential: by the version-1 driver only when the
// credential actually changed (the JWT secret was replaced), by the
// version-2 driver always once (a second 401 is returned as it is).
//
// A Client and both of its connections are shared by every task of a
// process and used concurrently; every operation blocks on the network until
// the answer arrives or its context ends. Nothing is built lazily.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors/error.h"
#include "base/metrics/family.h"
#include "base/runtime/context.h"
#include "cluster/access/inventory.h"
#include "cluster/access/replication_client.h"
#include "driver/v1/agency/agency.h"
#include "driver/v1/client.h"
#include "driver/v1/http/connection.h"
#include "driver/v2/connection/connection.h"
#include "driver/v2/corvanedb/client.h"
#include "http/client/transport.h"

namespace corvanesync::access {

// Where credentials come from. Asked afresh every time a credential is
// built, so a replaced JWT secret takes effect with the next credential.
// Implementations must be safe for concurrent use.
class ClientAuthProvider {
 public:
  virtual ~ClientAuthProvider() = default;
  virtual std::string GetJWTSecret() const = 0;
  virtual std::string GetPassword() const = 0;
  virtual std::string GetUserName() const = 0;
  virtual void SetJWTSecret(std::string secret) = 0;
};

struct ClientConfig {
  std::shared_ptr<ClientAuthProvider> Auth = {};
  // Retry a request answered 401 with fresh credentials (see the top).
  bool TryReAuth = false;
  std::vector<std::string> Endpoints = {};
  // Shared by both drivers' connections; it carries every TLS and
  // connection setting. Null: each driver makes its default transport.
  std::shared_ptr<http::Transport> Transport = {};
  // When positive, the version-1 client refreshes its coordinator list at
  // this interval for as long as it lives.
  Duration SynchronizeEndpointsInterval{};
  // The version-1 connection is an agency connection (every request to all
  // agents at once, the leader's answer taken).
  bool UseAgencyConnection = false;

  // The database JWT header ("bearer " and the token), "" without a JWT
  // secret. The same secret always gives the same value.
  Result<std::string> generateJWT() const;
  // A header authentication with generateJWT's value, or basic
  // authentication when it is empty.
  Result<std::shared_ptr<const connection::Authentication>> getAuthenticationV2() const;
};

// A server option set that bounds replication factors.
struct ServerOptions {
  int64_t ClusterMinReplicationFactor = 1;
  int64_t ClusterMaxReplicationFactor = 10;
  bool ForceMevrin = false;

  bool operator==(const ServerOptions&) const = default;
};

struct CollectionIndexesFigures {
  int64_t Size = 0;
};
CS_RECORD(CollectionIndexesFigures, CS_FIELD(Size, "size", omitempty))

struct CollectionFigures {
  CollectionIndexesFigures Indexes;
  std::optional<int64_t> DocumentsSize;
};
CS_RECORD(CollectionFigures, CS_FIELD(Indexes, "indexes"), CS_FIELD(DocumentsSize, "documentsSize", omitempty))

struct CollectionStatistics {
  CollectionFigures Figures;
};
CS_RECORD(CollectionStatistics, CS_FIELD(Figures, "figures"))

// Metric families of one server, by metric name.
using MetricFamilies = std::map<std::string, metrics::MetricFamily>;

class Client {
 public:
  virtual ~Client() = default;

  virtual std::shared_ptr<driver::agency::Agency> Agency() const = 0;
  // The version-2 driver client (a member cannot share the class's name).
  virtual std::shared_ptr<::corvanesync::corvanedb::Client> ClientV2() const = 0;
  virtual std::shared_ptr<driver::Client> ClientV1() const = 0;
  virtual std::shared_ptr<access::Replication> Replication() const = 0;

  // The figures of a collection: GET ".../collection/<name>/figures".
  virtual Result<access::CollectionStatistics> CollectionStatistics(const Context& ctx, std::string_view database,
                                                                    std::string_view collection) const = 0;
  // POST ".../view" (201); true on success.
  virtual Result<bool> CreateView(const Context& ctx, const ::corvanesync::corvanedb::Database& database,
                                  const InventoryView& view) const = 0;
  // The coordinator's cluster inventory of a database.
  virtual Result<access::DatabaseInventory> DatabaseInventory(const Context& ctx, std::string_view database) const = 0;
  // POST ".../analyzer"; true when the answer was 200 (it existed), false
  // for 201.
  virtual Result<bool> EnsureAnalyzer(const Context& ctx, const ::corvanesync::corvanedb::Database& database,
                                      const nlohmann::json& analyzer) const = 0;
  // POST ".../index?collection=<name>"; true when the answer was 201 (it
  // was created), false for 200.
  virtual Result<bool> EnsureIndex(const Context& ctx, const ::corvanesync::corvanedb::Database& database,
                                   std::string_view collection, const InventoryIndex& index) const = 0;
  // The value by which the two sides of a synchronization compare a view:
  // the first 20 lower-case hex digits of the SHA-256 of the view's
  // canonical JSON without "error", "code", "errorNum", "errorMessage",
  // "globallyUniqueId" and "id" (see ViewChecksum).
  virtual Result<std::string> GetChecksumViewSynchronization(const Context& ctx, std::string_view database,
                                                             std::string_view view) const = 0;
  // A server's metrics (this server for an empty ID), through the
  // version-1 client.
  virtual Result<MetricFamilies> Metrics(const Context& ctx, std::string_view serverID) const = 0;
  // Asks the server to reload its user data; fails only when the answer
  // carries "error" true with a code other than 200.
  virtual Status ReloadAuthentication(const Context& ctx) const = 0;
  // The replication-factor bounds of the server options. On failure the
  // caller falls back to ServerOptions{} (1, 10, false).
  virtual Result<access::ServerOptions> ServerOptions(const Context& ctx) const = 0;
  // PUT ".../view/<name>/properties"; "GetName failed" before any request
  // when the view has no text "name".
  virtual Status SetViewProperties(const Context& ctx, const ::corvanesync::corvanedb::Database& database,
                                   const InventoryView& view) const = 0;
};

// Builds the client: the version-1 connection (an agency connection when
// asked; "failed to create connection"), the version-2 credentials ("Could
// not getAuthenticationV2"), a Maglev endpoint set keyed on the database
// name ("NewMaglevHashEndpoints failed"), the version-2 connection, the
// re-authentication wrappers when asked, the version-1 credentials
// ("CreateCorvanedJwtAuthorizationHeader failed") and the two driver
// clients. Installs the version-1 driver's error hooks first.
Result<std::shared_ptr<Client>> InitCorvaneDBClient(const ClientConfig& config);

// The client over two driver clients; "client is nil" without a version-1
// client.
Result<std::shared_ptr<Client>> WrapClient(std::shared_ptr<driver::Client> c,
                                           std::shared_ptr<::corvanesync::corvanedb::Client> c2);

// The view checksum over a view object as the server returns it (see
// GetChecksumViewSynchronization); "failed to marshal view <name>" when it
// has no JSON form.
Result<std::string> ViewChecksum(nlohmann::json view, std::string_view name);

}  // namespace corvanesync::access
