// The implementation type behind connection.h: the connection that fails
// over between the servers of one deployment. Only the driver's own sources
// include this header; callers work with the `Connection` that
// NewConnection returns, which is safe to use from several threads at once.
#pragma once

#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "driver/v1/cluster/connection.h"
#include "driver/v1/split_send.h"

namespace corvanesync::driver::cluster {

class clusterConnection final : public Connection,
                                public SplittableConnection,
                                public std::enable_shared_from_this<clusterConnection> {
 public:
  clusterConnection(ServerConnectionBuilder builder, Duration default_timeout);

  Result<std::shared_ptr<Response>> Do(const Context& ctx, Request& req) override;
  // Takes the send apart when it has one server to go to (one server, or
  // the pinned one) and ctx has a deadline, and that server can.
  Result<std::optional<SplitSend>> Split(const Context& ctx, std::optional<MonoTime> deadline, Request& req) override;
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
  // The server a request goes to first, how many it may try, and the time
  // each attempt may take.
  std::tuple<std::shared_ptr<Connection>, size_t, Duration> firstAttempt(const Context& ctx) const;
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
