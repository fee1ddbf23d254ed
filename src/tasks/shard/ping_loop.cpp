/*
 * Sleeps on the clock, then measures how long the publisher has been silent and either sleeps
 * again or sends a ping; `interval` carries that decision into the next round.
 */
#include "tasks/shard/ping_loop.h"

#include "base/trigger/trigger.h"

namespace corvanesync::shard {

void runPingLoop(const Context& ctx, queue::Publisher* publisher, const logging::Logger& log,
                 const PingMessageBuilder& createMessage, Clock& clock) {
  if (publisher == nullptr || !createMessage) return;
  Duration interval = maxPingInterval;
  for (;;) {
    if (trigger::WaitWithContext(ctx, interval, clock) == trigger::Action::ContextDone) return;
    // A publisher that never published reports the zero time: silent for
    // very long.
    const Duration idle = clock.Now() - publisher->TimeOfLastPublish();
    // Without this branch a publication stamped 10 s ahead of this reading would stretch the wait
    // below to 70 s.
    if (idle <= Duration::zero()) {
      interval = maxPingInterval;
      continue;
    }
    if (idle < maxPingInterval) {
      interval = maxPingInterval - idle;
      continue;
    }
    std::unique_ptr<queue::Messenger> message = createMessage();
    if (Status s = publisher->PublishWithRetryMessage(ctx, *message); !s) {
      // A publication cut short by the context's end is a normal stop, so it is not logged as a
      // failure.
      if (ctx.Err()) return;
      log.Error().Err(s.error()).Msg("Failed to send ping");
      interval = pingRetryInterval;
      continue;
    }
    log.Debug().Msg("Sent ping");
    interval = maxPingInterval;
  }
}

}  // namespace corvanesync::shard
