/*
 * Reads topics of another worker's queue: the queue object makes connections, a connection makes
 * subscriptions, and a subscription hands out messages, each with its own commit function.
 * Subscribing asks the master for an endpoint and a topic token and packs them into a
 * subscriptionState; after that Next and commit talk to the worker alone. Closing travels through
 * two atomic flags, one shared by a connection's subscriptions and one per subscription, and the
 * connection's is checked first. Neither flag is ever reset, so reading on takes a new
 * subscription or a new connection. Client token renewal runs beside this under its own mutex.
 */
#include "queue/direct/remote.h"

#include <atomic>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "base/retry/retry.h"
#include "base/trigger/trigger.h"
#include "json/errors.h"
#include "queue/direct/local.h"
#include "syncapi/errors.h"

namespace corvanesync::direct {

namespace {

class directMQRemote;

// What a connection's subscriptions and their commit functions share.
struct connectionState {
  std::atomic<uint32_t> closed{0};
};

// Outlives the subscription object when a commit function still holds it. Apart from the atomic
// flags, the fields are set once in directMQRemote::Subscribe, before the state is shared, and
// only read afterwards, so they need no lock.
struct subscriptionState {
  std::shared_ptr<connectionState> conn;
  std::atomic<uint32_t> closed{0};
  logging::Logger log;
  // Shared by every subscription to the worker's endpoints; the topic
  // token travels with each request.
  std::shared_ptr<syncapi::WorkerAPI> workerAPI;
  std::string token;
  std::string topic;
  WallTime expiresAt;
  // Not owned: the clock must outlive the subscription and every commit function made from it.
  Clock* clock;

  // Closes the subscription once its token's time to live has passed.
  bool isClosed() {
    // The comparison is strict: at exactly expiresAt the subscription is still open, one tick
    // later it is closed. Storing the flag makes expiry final, even if the clock were set back.
    if (clock->Now() > expiresAt) closed.store(1);
    return closed.load() == 1;
  }
};

// Commits one offset at the worker. It is a free function on the shared state, not a member of the
// subscription, so a message can still be committed after its subscription object was destroyed.
// The flags and the expiry are checked once, before the first attempt; during retries only the
// worker's 401 reports a token that stopped being accepted.
Status commit(const std::shared_ptr<subscriptionState>& s, const Context& ctx, int64_t offset) {
  if (s->conn->closed.load() == 1) {
    s->log.Debug().Msg("connection is closed");
    return Fail(errors::WithStack(queue::ConnectionClosedError()));
  }
  if (s->isClosed()) {
    s->log.Debug().Msg("Commit fails: subscription is closed");
    return Fail(errors::WithStack(queue::SubscriptionClosedError()));
  }
  s->log.Debug().Int("offset", offset).Msg("committing message");
  return retry::RetryWithContext(
      ctx,
      [&](const Context& attempt) -> Status {
        Status st = s->workerAPI->CommitDirectMQMessage(syncapi::WithBearerToken(attempt, s->token), s->topic, offset);
        if (!st && syncapi::IsUnauthorized(st.error())) {
          s->log.Debug().Err(st.error()).Msg("Unauthorized commit, closing subscription");
          // Set before returning, so later Next and commit calls fail here without another
          // request. Permanent then ends the retry loop, which would otherwise go on with a token
          // the worker has already refused.
          s->closed.store(1);
          return Fail(retry::Permanent(queue::SubscriptionClosedError()));
        }
        return st;
      },
      directMQCommitTimeout);
}

class directMQRemoteSubscription final : public queue::MessageQueueSubscription {
 public:
  explicit directMQRemoteSubscription(std::shared_ptr<subscriptionState> s) : s_(std::move(s)) {}

  Status Close() override {
    s_->log.Debug().Msg("directMQRemoteSubscription.Close");
    s_->closed.store(1);
    return Ok();
  }

  // Each round checks the flags, then the buffer, and fetches only when the buffer is empty; a
  // fetched batch is handed out by the following round. With two messages on the worker, the first
  // call fetches in round 0 and returns message one in round 1; the second call returns message
  // two in its round 0, without a request. Checking the flags ahead of the buffer means that
  // buffered messages are not handed out once the subscription is closed or expired.
  Result<Message> Next(const Context& ctx) override {
    for (int attempt = 0;; ++attempt) {
      if (s_->conn->closed.load() == 1) {
        s_->log.Debug().Msg("connection is closed");
        return Fail(errors::WithStack(queue::ConnectionClosedError()));
      }
      if (s_->isClosed()) {
        s_->log.Debug().Msg("subscription is closed");
        return Fail(errors::WithStack(queue::SubscriptionClosedError()));
      }
      {
        // The lock covers just the buffer access and is released before the pause and the fetch.
        // fetch locks the same non-recursive mutex, so calling it with the lock held would
        // deadlock.
        std::lock_guard lock(mutex_);
        if (!messages_.empty()) {
          s_->log.Debug().Int("messages", messages_.size()).Msg("got remaining messages, return first");
          syncapi::DirectMQMessage m = std::move(messages_.front());
          messages_.pop_front();
          lastOffset_ = m.Offset;
          // The commit function copies the shared state and the offset and captures nothing of
          // `this`, which lets it outlive the subscription.
          return Message{.bytes = std::move(m.Message),
                         .commit = [s = s_, offset = m.Offset](const Context& c) { return commit(s, c, offset); }};
        }
      }
      // Round 0 goes straight to the fetch. A later round gets here only if the last fetch left
      // nothing to hand out, and then pauses so that an idle topic is not polled in a tight loop.
      // A context that ends during the pause ends Next with the context's error.
      if (attempt > 0 &&
          trigger::WaitWithContext(ctx, directMQPollPause, ctx.GetClock()) == trigger::Action::ContextDone) {
        return Fail(ctx.Err());
      }
      CS_CHECK(retry::RetryWithContext(
          ctx, [this](const Context& c) { return fetch(c); }, directMQFetchTimeout));
    }
  }

 private:
  // Fills the buffer with one answer of the worker. The request names the topic and the token but
  // no offset. The lock is taken only after the answer is in, so a slow worker does not block
  // other users of the buffer.
  Status fetch(const Context& ctx) {
    auto got = s_->workerAPI->GetDirectMQMessages(syncapi::WithBearerToken(ctx, s_->token), s_->topic);
    if (!got) {
      if (syncapi::IsUnauthorized(got.error())) {
        s_->log.Debug().Msg("Unauthorized fetch, closing subscription");
        s_->closed.store(1);
        return Fail(retry::Permanent(queue::SubscriptionClosedError()));
      }
      if (errors::As<json::SyntaxError>(got.error()) || errors::As<json::UnmarshalTypeError>(got.error())) {
        // Every fetch gets the same answer back: no retry can read it.
        std::lock_guard lock(mutex_);
        // Offsets start at 0, so -1 can stand for "nothing handed out yet". After a message with
        // offset 4 the error says "after offset 4".
        const std::string which = lastOffset_ < 0 ? "from the start" : fmt::format("after offset {}", lastOffset_);
        return Fail(retry::Permanent(
            errors::Wrapf(got.error(), "the messages of topic '{}' {} cannot be read", s_->topic, which)));
      }
      // Returned unmarked, which leaves it to the retry helper to decide whether another attempt
      // is worthwhile.
      return Fail(got.error());
    }
    std::lock_guard lock(mutex_);
    messages_.assign(std::make_move_iterator(got->begin()), std::make_move_iterator(got->end()));
    return Ok();
  }

  const std::shared_ptr<subscriptionState> s_;
  std::mutex mutex_;
  std::deque<syncapi::DirectMQMessage> messages_;  // guarded by mutex_
  int64_t lastOffset_ = -1;                        // of the last message handed out; guarded by mutex_
};

class directMQRemoteConnection final : public queue::MessageQueueConnection {
 public:
  explicit directMQRemoteConnection(std::shared_ptr<directMQRemote> mq) : mq_(std::move(mq)) {}

  bool CanTakeMoreData(std::string_view) override { return false; }
  void Close() override;
  // Defined below directMQRemote, like the other members that call into it, because the class is
  // only forward-declared at this point.
  Status CreateTopic(const Context&, std::string_view) override;
  Status DeleteTopics(std::span<const std::string>) override;
  uint64_t GetMaxMessageSize() const override;
  Status Publish(std::string_view, json::RawMessage) override;
  Result<std::unique_ptr<queue::MessageQueueSubscription>> Subscribe(const Context& ctx, std::string_view topic,
                                                                     std::string_view database,
                                                                     std::string_view collection,
                                                                     uint64_t shardIndex) override;

 private:
  const std::shared_ptr<directMQRemote> mq_;
  const std::shared_ptr<connectionState> state_ = std::make_shared<connectionState>();
};

class directMQRemote final : public queue::MessageQueue, public std::enable_shared_from_this<directMQRemote> {
 public:
  // Keeps references to the cache and the clock, so both must outlive the queue.
  directMQRemote(Config config, syncapi::Cacher& cache, logging::Logger log, std::shared_ptr<syncapi::MasterAPI> master,
                 Clock& clock)
      : config_(std::move(config)), cache_(cache), log_(std::move(log)), masterAPI_(std::move(master)), clock_(clock) {}

  // shared_from_this requires that the queue itself is owned by a shared_ptr, as
  // NewDirectMessageQueueRemote arranges. The connection then keeps the queue alive.
  std::shared_ptr<queue::MessageQueueConnection> Connect() override {
    log_.Debug().Msg("Connect");
    return std::make_shared<directMQRemoteConnection>(shared_from_this());
  }

  Status RenewTokens(const Context& ctx) override {
    // Held across the requests to the master: a second caller waits, then finds the new expiry and
    // returns without renewing again.
    std::lock_guard lock(tokenMutex_);
    if (!ClientTokenRenewalNeeded()) {
      log_.Debug().Time("expires-at", clientTokenExpiresAt_).Msg("no renewal needed");
      return Ok();
    }
    auto client = config_.NewClient(cache_);
    if (!client) {
      log_.Debug().Err(client.error()).Msg("failed to create client for renewing direct MQ token");
      return Fail(errors::WithStack(client.error()));
    }
    if (auto synced = (*client)->SynchronizeMasterEndpoints(ctx); !synced) {
      log_.Debug().Err(synced.error()).Msg("failed to synchronize master endpoints for renewing direct MQ token");
      return Fail(errors::WithStack(synced.error()));
    }
    auto renewed = (*client)->Master()->RenewDirectMQToken(ctx, config_.Authentication.ClientToken);
    if (!renewed) {
      log_.Debug().Err(renewed.error()).Msg("failed to renew direct MQ token");
      return Fail(errors::WithStack(renewed.error()));
    }
    // Token and expiry change only after the master has answered; an earlier failure leaves both
    // as they were, so the next call tries again.
    config_.Authentication.ClientToken = renewed->Token;
    clientTokenExpiresAt_ = clock_.Now() + renewed->TokenTTL;
    log_.Info().Dur("token-ttl", renewed->TokenTTL).Msg("Renewed direct MQ master token");
    return Ok();
  }

  Result<std::unique_ptr<queue::MessageQueueSubscription>> Subscribe(const Context& ctx,
                                                                     std::shared_ptr<connectionState> conn,
                                                                     std::string_view topic, std::string_view database,
                                                                     std::string_view collection, uint64_t shardIndex) {
    const logging::Logger log = log_.With().Str("topic", topic).Build();
    log.Debug().Msg("Subscribe");
    auto ep = masterAPI_->GetDirectMQTopicEndpoint(ctx, std::string(topic), std::string(database),
                                                   std::string(collection), shardIndex);
    if (!ep) {
      if (syncapi::IsUnauthorized(ep.error())) {
        log.Debug().Msg("GetDirectMQTopicEndpoint unauthorized, closing connection");
        // The flag belongs to the whole connection: its existing subscriptions and their commit
        // functions fail from now on as well, not just this call.
        conn->closed.store(1);
        return Fail(errors::WithStack(queue::ConnectionClosedError()));
      }
      log.Debug().Err(ep.error()).Msg("GetDirectMQTopicEndpoint failed");
      return Fail(ep.error());
    }
    // No token in the client: one client per endpoint list and CA, however
    // many topic tokens the master hands out over a long synchronization.
    syncapi::TLSAuthentication auth;
    auth.CACertificate = ep->CACertificate;
    const syncapi::ExternalEndpoints endpoints(ep->Endpoint, config_.MasterEndpoint->UseFixedEndpoints());
    auto worker = CS_TRY(cache_.GetClient(endpoints, syncapi::NewAuthentication(std::move(auth), ""), false));
    log.Debug().Msg("returning subscription");
    auto s = std::make_shared<subscriptionState>();
    s->conn = std::move(conn);
    s->log = log;
    s->workerAPI = worker->Worker();
    s->token = ep->Token;
    s->topic = std::string(topic);
    // The master sends a duration, not a point in time, so the expiry is counted on the local
    // clock from the moment the answer is processed.
    s->expiresAt = clock_.Now() + ep->TokenTTL;
    s->clock = &clock_;
    return std::make_unique<directMQRemoteSubscription>(std::move(s));
  }

  const logging::Logger& log() const { return log_; }

 private:
  // Called with tokenMutex_ held.
  bool ClientTokenRenewalNeeded() const {
    // The zero time means that no expiry is known yet, so the first call always renews. After
    // that, exactly 2 h left is still enough, while 1 h 59 min 59 s triggers a renewal.
    return clientTokenExpiresAt_ == WallTime{} || clientTokenExpiresAt_ - clock_.Now() < directMQTokenRenewalThreshold;
  }

  Config config_;  // its client token guarded by tokenMutex_
  syncapi::Cacher& cache_;
  const logging::Logger log_;
  // Made at construction; a renewal extends the same token, so it stays valid.
  const std::shared_ptr<syncapi::MasterAPI> masterAPI_;
  Clock& clock_;
  std::mutex tokenMutex_;
  WallTime clientTokenExpiresAt_{};  // guarded by tokenMutex_
};

// Only sets the flag; no request is sent and a running fetch is not interrupted. A Next in
// progress notices it at the start of its next round.
void directMQRemoteConnection::Close() {
  mq_->log().Debug().Msg("directMQRemoteConnection.Close");
  state_->closed.store(1);
}

Status directMQRemoteConnection::CreateTopic(const Context&, std::string_view) {
  mq_->log().Debug().Msg("CreateTopic (not implemented)");
  return Fail(errors::WithStack(NotImplementedError()));
}

Status directMQRemoteConnection::DeleteTopics(std::span<const std::string>) {
  mq_->log().Warn().Msg("DeleteTopics (not implemented)");
  return Fail(errors::WithStack(NotImplementedError()));
}

uint64_t directMQRemoteConnection::GetMaxMessageSize() const {
  mq_->log().Debug().Msg("GetMaxMessageSize");
  return directMaxMessageSize;
}

Status directMQRemoteConnection::Publish(std::string_view, json::RawMessage) {
  mq_->log().Warn().Msg("Publish (not implemented)");
  return Fail(errors::WithStack(NotImplementedError()));
}

Result<std::unique_ptr<queue::MessageQueueSubscription>> directMQRemoteConnection::Subscribe(
    const Context& ctx, std::string_view topic, std::string_view database, std::string_view collection,
    uint64_t shardIndex) {
  // Passing state_ ties the new subscription to this connection's closed flag.
  return mq_->Subscribe(ctx, state_, topic, database, collection, shardIndex);
}

}  // namespace

// Dereferences MasterEndpoint, so it must be set before this is called.
Result<std::shared_ptr<syncapi::API>> Config::NewClient(syncapi::Cacher& cache) const {
  return cache.GetClient(*MasterEndpoint, syncapi::NewAuthentication(Authentication, ""), false);
}

Result<std::shared_ptr<queue::MessageQueue>> NewDirectMessageQueueRemote(const Context& ctx,
                                                                         logging::Service& logService,
                                                                         syncapi::Cacher& cache, Config config,
                                                                         Clock& clock) {
  logging::Logger log = logService.MustGetLogger("mq.direct.remote");
  // The client is made before config is moved into the queue, and its endpoints are synchronized
  // before its master operations are kept for later Subscribe calls.
  auto client = CS_TRY(config.NewClient(cache));
  CS_TRY(client->SynchronizeMasterEndpoints(ctx));
  log.Debug().Msg("Created remote direct MQ");
  return std::make_shared<directMQRemote>(std::move(config), cache, std::move(log), client->Master(), clock);
}

}  // namespace corvanesync::direct
