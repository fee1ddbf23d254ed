// The remote side of the direct queue: how a task reads a topic that lives
// in another worker's local queue, possibly in another cluster. It never
// publishes. A subscription asks a sync master for the topic's endpoint;
// the master hands the owning worker a fresh topic token and answers with
// the endpoints to read from, a CA certificate, the token and its time to
// live. The subscription then fetches and commits there, with the token as
// the bearer token of each request, until the token's time to live ends.
// The client for those endpoints comes from the cache without the token,
// so renewed tokens share it instead of adding a client each.
//
// The queue's own credential towards the master (the client token of its
// configuration) is renewed by RenewTokens before it expires.
//
// Failures: Subscribe, Next and the commit functions fail with
// queue::ConnectionClosedError once the master refused the connection's
// credential (401), and Next and the commit functions with
// queue::SubscriptionClosedError once the subscription was closed, refused
// (401) or its token expired; then the task subscribes again. Other answers
// of the master and the worker pass through as status errors; a fetch or
// commit answered 5xx, or failing in transport, is retried for 120 s. An
// answer that cannot be read (its JSON payloads, json/errors.h, stay in the
// error) is not retried: Next fails at once, naming the topic and the
// offset after which the messages could not be read.
// Publish, CreateTopic and DeleteTopics fail with NotImplementedError.
//
// Thread-safe: renewals are serialized; closed flags are atomic; a
// subscription's buffer has its own lock, and its commit functions (which
// may outlive it) take none.
#pragma once

#include <memory>

#include "base/errors/error.h"
#include "base/logging/service.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "queue/mqueue.h"
#include "syncapi/client/client_cache.h"
#include "syncapi/client/rest_client.h"
#include "syncapi/endpoint.h"
#include "syncapi/tls_authentication.h"

namespace corvanesync::direct {

// Total retry time of one fetch and of one commit.
inline constexpr Duration directMQFetchTimeout = std::chrono::seconds(120);
inline constexpr Duration directMQCommitTimeout = std::chrono::seconds(120);
// The queue's client token is renewed once less than this is left of it.
inline constexpr Duration directMQTokenRenewalThreshold = std::chrono::hours(2);
// The pause between two fetches of one Next that found nothing.
inline constexpr Duration directMQPollPause = std::chrono::milliseconds(100);

// Where the remote queue reaches the masters, and how it authenticates:
// the client token of `Authentication` as bearer token, the CA for the
// masters' certificates.
struct Config {
  // The master endpoints, fixed or following the masters' own list.
  std::shared_ptr<const syncapi::EndpointsCreator> MasterEndpoint;
  syncapi::TLSAuthentication Authentication;

  // The cache's client for MasterEndpoint with Authentication (no JWT
  // secret, user or password), verifying certificates.
  Result<std::shared_ptr<syncapi::API>> NewClient(syncapi::Cacher& cache) const;
};

// Makes the client, brings its master endpoints in step with the masters'
// list (unless fixed) and keeps its master operations. A client or
// synchronization error is returned. Token and subscription expiries are
// measured on `clock`; pauses and retries on the caller's context's clock.
Result<std::shared_ptr<queue::MessageQueue>> NewDirectMessageQueueRemote(const Context& ctx,
                                                                         logging::Service& logService,
                                                                         syncapi::Cacher& cache, Config config,
                                                                         Clock& clock = RealClock());

}  // namespace corvanesync::direct
