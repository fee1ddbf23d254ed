// The tunnel's multiplexed connection: a SPDY session with a registry of
// its streams, the handler that accepts or refuses each stream the peer
// opens, and a ping every period.
//
// A connection whose pings go unanswered for kPingAnswerPeriods periods is
// taken for dead and closed: a connection dropped without a word would
// otherwise never be noticed, and whoever waits for its end would wait for
// ever.
//
// Safe from several threads at once. The connection owns its serving task
// and its ping task; destroying it closes it and joins both.
#pragma once

#include <memory>

#include "base/errors/error.h"
#include "base/runtime/clock.h"
#include "http/client/conn.h"
#include "tunnel/httpstream.h"

namespace corvanesync::tunnel {

// How long CreateStream waits for the peer's reply.
inline constexpr Duration createStreamResponseTimeout = std::chrono::seconds(30);
// How many ping periods a ping may wait for its answer before the
// connection is closed.
inline constexpr int kPingAnswerPeriods = 3;

// The dialing side's connection over `conn` (streams and pings with odd
// IDs). Every stream the peer opens goes to `newStreamHandler` on the
// serving task. With a `pingPeriod` above zero a ping goes out every period
// of `clock`, which must outlive the connection (as must whatever the
// handler uses). Fails, having closed `conn`, when the session cannot start.
Result<std::unique_ptr<Connection>> NewClientConnectionWithPings(std::unique_ptr<http::Conn> conn,
                                                                 NewStreamHandler newStreamHandler, Duration pingPeriod,
                                                                 Clock& clock);
// The same for the answering side (even IDs), as the forwarder runs it.
Result<std::unique_ptr<Connection>> NewServerConnectionWithPings(std::unique_ptr<http::Conn> conn,
                                                                 NewStreamHandler newStreamHandler, Duration pingPeriod,
                                                                 Clock& clock);

}  // namespace corvanesync::tunnel
