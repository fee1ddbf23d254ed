// A connection to the agency of a cluster that does not need to know which
// agent leads.
//
// Every attempt sends the request to all agents at once (one task per
// agent); the first 2xx reply wins and the sends still running are
// cancelled, once they had a short while to finish on their own. Followers answer with a redirect to the leader, which is never
// followed: it only counts as a temporary failure of that agent. Attempts
// are repeated with a growing pause while every agent failed temporarily
// and time is left. A client error (4xx other than 408) of any agent ends
// the request at once; with a single agent every failure does.
//
// When the caller's context carries a response or raw-response slot, the
// agents are asked one after the other, so that the slot is filled by one
// send at a time.
#pragma once

#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "driver/connection.h"
#include "driver/agency/workers.h"
#include "driver/http/connection.h"

namespace corvanesync::driver::agency {

// The time a request gets when its context has no deadline.
inline constexpr Duration defaultAgencyTimeout = std::chrono::seconds(30);
// The most a send still running is given once another agent answered
// with success, before it is cancelled.
inline constexpr Duration maxLoserGrace = std::chrono::milliseconds(10);
// Threads kept waiting for the next fan-out.
inline constexpr size_t maxIdleAgentWorkers = 8;
// The least total time a request is given.
inline constexpr Duration minAgencyTimeout = std::chrono::seconds(2);
// Bounds of the pause between attempts.
inline constexpr Duration minAgencyBackoff = std::chrono::milliseconds(1);
inline constexpr Duration maxAgencyBackoff = std::chrono::seconds(2);

// One agent connection per endpoint of `config`, each made without
// following redirects.
Result<std::shared_ptr<Connection>> NewAgencyConnection(const http::ConnectionConfig& config);

// The next pause: 1.5 times `delay` (whole nanoseconds), kept within
// [minAgencyBackoff, maxAgencyBackoff].
Duration increaseDelay(Duration delay);

class agencyConnection final : public Connection, public std::enable_shared_from_this<agencyConnection> {
 public:
  explicit agencyConnection(http::ConnectionConfig config)
      : config_(std::move(config)), workers_(maxIdleAgentWorkers) {}

  // Blocks until an agent answered with success or a client error, the
  // attempts ran out of time ("All <n> attemps resulted in temporary
  // failure") or ctx ended (its error). The request's total time is the
  // time to ctx's deadline (30 s without one), at least 2 s; one attempt
  // may take a third of it, but never outlives ctx.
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
  struct Attempt;
  // One fan-out to the current agents; `permanent` tells whether a failure
  // may be retried.
  Result<std::shared_ptr<Response>> doOnce(const Context& caller, const Context& attempt, Request& req,
                                           bool& permanent);
  std::vector<std::shared_ptr<Connection>> agents() const;

  mutable std::shared_mutex mutex_;
  const http::ConnectionConfig config_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::shared_ptr<const Authentication> auth_;
  // Runs the sends; declared last so that it ends first.
  agentWorkers workers_;
};

}  // namespace corvanesync::driver::agency
