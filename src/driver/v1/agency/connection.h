// A connection to the agency of a cluster that does not need to know which
// agent leads.
//
// Every attempt sends the request to all agents at once. The sends run
// together on the caller's thread, all agents sharing one transport (no
// thread hand-off, no wake-up of the caller by another thread). A send
// that cannot (an agent whose login is still to be made; a transport of
// another kind than the standard one, or one that limits the connections
// per host) runs on a worker thread; when nothing runs on the caller's
// thread, the send to the agent that won last does. The first 2xx reply
// wins and the sends still running are cancelled, once they had a short
// while to finish on their own; every send has ended before the attempt
// returns. Followers answer with a redirect to the leader, which is never
// followed: it only counts as a temporary failure of that agent. Attempts
// are repeated with a growing pause while every agent failed temporarily
// and time is left. A client error (4xx other than 408) of any agent ends
// the request at once; with a single agent every failure does.
//
// When the caller's context carries a response or raw-response slot, the
// agents are asked one after the other, the one that won last first, so
// that the slot is filled by one send at a time.
#pragma once

#include <memory>

#include "driver/v1/connection.h"
#include "driver/v1/http/connection.h"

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
// following redirects. A send blocks until an agent answered with success
// or a client error, the attempts ran out of time ("All <n> attemps
// resulted in temporary failure"), its context ended (that error) or a
// thread to send with could not be started (that error, at once; the sends
// already started are cancelled and have ended first). The
// request's total time is the time to the context's deadline (30 s without
// one), at least 2 s; one attempt may take a third of it. SetAuthentication
// authenticates every agent, those made later included, and returns the
// same connection.
Result<std::shared_ptr<Connection>> NewAgencyConnection(const http::ConnectionConfig& config);

// The next pause: 1.5 times `delay` (whole nanoseconds), kept within
// [minAgencyBackoff, maxAgencyBackoff].
Duration increaseDelay(Duration delay);

}  // namespace corvanesync::driver::agency
