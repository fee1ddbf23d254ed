// The implementation type behind connection.h: the connection that fans
// each request out to every agent. Only the driver's own sources include
// this header; callers work with the `Connection` that NewAgencyConnection
// returns, which is safe to use from several threads at once.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "driver/v1/agency/connection.h"
#include "driver/v1/agency/workers.h"
#include "driver/v1/connection.h"

namespace corvanesync::driver::agency {

class agencyConnection final : public Connection, public std::enable_shared_from_this<agencyConnection> {
 public:
  // `start` starts the threads that send to the agents (tests pass one
  // that fails).
  explicit agencyConnection(http::ConnectionConfig config, ThreadStarter start = StartAgentThread)
      : config_(std::move(config)), workers_(maxIdleAgentWorkers, std::move(start)) {}

  // Blocks until an agent answered with success or a client error, the
  // attempts ran out of time ("All <n> attemps resulted in temporary
  // failure"), ctx ended (its error) or a thread to send with could not be
  // started (that error, at once; the sends already started are cancelled
  // and have ended first). The request's total time is the time to ctx's
  // deadline (30 s without one), at least 2 s; one attempt may take a third
  // of it, but never outlives ctx.
  Result<std::shared_ptr<Response>> Do(const Context& ctx, Request& req) override;
  // The endpoints of all agents, in order.
  std::vector<std::string> Endpoints() const override;
  // Made by the first agent; "no connections" without agents.
  Result<std::unique_ptr<Request>> NewRequest(std::string_view method, std::string_view path) override;
  ProtocolSet Protocols() const override;
  // Authenticates every agent (and every agent made later); returns this
  // same connection. On failure nothing changes.
  Result<std::shared_ptr<Connection>> SetAuthentication(std::shared_ptr<const Authentication> auth) override;
  Status UnmarshalInto(const RawObject& data, const Target& target) override;
  // Rebuilds the agent list, one connection per endpoint in the order
  // given (a repeated endpoint gives two). On failure the old list stays.
  Status UpdateEndpoints(std::span<const std::string> endpoints) override;

 private:
  struct FanOut;
  // One fan-out to the current agents, ending at `attempt_deadline` (on
  // the caller's clock) at the latest; `permanent` tells whether a failure
  // may be retried.
  Result<std::shared_ptr<Response>> doOnce(const Context& caller, MonoTime attempt_deadline, Request& req,
                                           bool& permanent);
  std::vector<std::shared_ptr<Connection>> agents() const;

  mutable std::shared_mutex mutex_;
  const http::ConnectionConfig config_;
  // What every agent sends with, made with the first agents: one
  // transport, so that one thread can drive the sends to all of them.
  std::shared_ptr<corvanesync::http::Transport> transport_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::shared_ptr<const Authentication> auth_;
  // The agent whose answer won the last fan-out.
  std::atomic<size_t> preferred_{0};
  // Runs the sends; declared last so that it ends first.
  agentWorkers workers_;
};

}  // namespace corvanesync::driver::agency
