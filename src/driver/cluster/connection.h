// A connection to several servers of one deployment (the coordinators of a
// cluster) that fails over between them.
//
// Requests start at a shared round-robin position. An attempt that fails
// before any byte of the request reached the server moves the request (and
// the shared position) on to the next server; so does a reply that the
// server is not the leader (503, errorNum 1496) unless the context's
// follow-leader setting is false. Once a request was written it is never
// sent elsewhere: it may have been acted on. A request pinned to one
// endpoint through the context (WithEndpoint) goes there alone.
//
// Each attempt may take a share of the request's time: the time left until
// the context's deadline (or DefaultTimeout), divided by the number of
// servers, at most 3.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "driver/connection.h"

namespace corvanesync::driver::cluster {

// Makes the connection to one endpoint.
using ServerConnectionBuilder = std::function<Result<std::shared_ptr<Connection>>(const std::string& endpoint)>;

inline constexpr Duration defaultTimeout = std::chrono::seconds(540);

struct ConnectionConfig {
  // How long a request may take when its context has no deadline; 0 means
  // defaultTimeout.
  Duration DefaultTimeout{};
};

Result<std::shared_ptr<Connection>> NewConnection(const ConnectionConfig& config, ServerConnectionBuilder builder,
                                                  std::span<const std::string> endpoints);

class clusterConnection final : public Connection, public std::enable_shared_from_this<clusterConnection> {
 public:
  clusterConnection(ServerConnectionBuilder builder, Duration default_timeout);

  Result<std::shared_ptr<Response>> Do(const Context& ctx, Request& req) override;
  std::vector<std::string> Endpoints() const override;
  Result<std::unique_ptr<Request>> NewRequest(std::string_view method, std::string_view path) override;
  ProtocolSet Protocols() const override;
  // Hands the authentication to every server (now and made later) and
  // returns a copy that starts with the same servers; the two change
  // independently afterwards.
  Result<std::shared_ptr<Connection>> SetAuthentication(std::shared_ptr<const Authentication> auth) override;
  Status UnmarshalInto(const RawObject& data, const Target& target) override;
  // Replaces the servers unless the sorted list is unchanged; the round-robin
  // position returns to the first server. Requests in flight keep the server
  // connection they use.
  Status UpdateEndpoints(std::span<const std::string> endpoints) override;

  // The per-attempt time share for `servers` servers out of `total`.
  static Duration AttemptTimeout(Duration total, size_t servers);

 private:
  std::pair<std::shared_ptr<Connection>, size_t> getCurrentServer() const;
  std::shared_ptr<Connection> getSpecificServer(std::string_view endpoint) const;
  std::shared_ptr<Connection> getNextServer();
  std::shared_ptr<Connection> firstServer() const;

  ServerConnectionBuilder connectionBuilder_;
  std::vector<std::shared_ptr<Connection>> servers_;
  std::vector<std::string> endpoints_;
  size_t current_ = 0;
  mutable std::shared_mutex mutex_;
  Duration defaultTimeout_;
  std::shared_ptr<const Authentication> auth_;
};

}  // namespace corvanesync::driver::cluster
