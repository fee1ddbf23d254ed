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
#include <span>
#include <string>
#include <vector>

#include "driver/v1/connection.h"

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

}  // namespace corvanesync::driver::cluster
