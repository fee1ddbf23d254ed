// The ping loop both shard state machines run while their Run lasts: after
// 60 s without any publication on the machine's topic it publishes a ping,
// so the peer knows the machine is alive and in which state. A machine
// that publishes regularly never pings.
#pragma once

#include <functional>
#include <memory>

#include "base/logging/logger.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "queue/message.h"
#include "queue/publisher.h"

namespace corvanesync::shard {

// The longest silence before a ping.
inline constexpr Duration maxPingInterval = std::chrono::seconds(60);
// The wait after a ping that could not be published.
inline constexpr Duration pingRetryInterval = std::chrono::seconds(5);

// Builds the ping message to publish, as the machine's state is now.
using PingMessageBuilder = std::function<std::unique_ptr<queue::Messenger>()>;

// Blocks until `ctx` ends; returns at once without a publisher or builder.
// Looks at the publisher's last publication each time its wait ends (60 s
// at first; then whatever is left of 60 s of silence; 5 s after a failed
// ping) and publishes with the publisher's retry. Waits on `clock`.
void runPingLoop(const Context& ctx, queue::Publisher* publisher, const logging::Logger& log,
                 const PingMessageBuilder& createMessage, Clock& clock = RealClock());

}  // namespace corvanesync::shard
