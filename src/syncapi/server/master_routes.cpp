/*
 * Builds the table of HTTP routes through which a master is driven. A request's path parameters,
 * query and body are turned into typed arguments for one MasterAPI call, and the outcome goes to
 * Reply, or to ReplyWrapped where the result needs an enclosing response record. The query and
 * checksum helpers differ in strictness: flags, details and checksum options fall back to
 * defaults, while a malformed topic query ends the request with an error. Handlers hold the master
 * by reference and keep no state of their own, so the master must outlive the returned routes.
 */
#include <charconv>

#include "syncapi/server/direct_mq_handlers.h"
#include "syncapi/server/handlers.h"

namespace corvanesync::server {

namespace {

using A = Authenticator;

// Of the shared lists this alone contains basicAuth, so moving a route to another one stops it
// from accepting basic credentials. The lists are filled during dynamic initialization;
// MasterRoutes must therefore not be called from a static initializer in another source file.
const std::vector<A> kJwtCertBasic = {A::jwtAuth, A::clientCertAuth, A::basicAuth};
const std::vector<A> kCertJwt = {A::clientCertAuth, A::jwtAuth};
const std::vector<A> kJwt = {A::jwtAuth};
const std::vector<A> kAnyToken = {A::directMQAnyTokenAuth};
// A renewal asked for without any token tells the master that a peer
// holds none of its queue tokens.
const std::vector<A> kRenewalToken = {A::directMQRenewalTokenAuth};

// Boolean text as the wire has always read it; anything else is false.
bool ParseBoolOrFalse(const std::optional<std::string>& v) {
  // An absent parameter counts as false, so callers need no separate check for presence.
  if (!v) return false;
  // The match is exact and case-sensitive: "True" gives true, while "tRUE", "yes" and " 1" all
  // fall through to false.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (*v == t) return true;
  }
  return false;
}

// Never fails: a details value that IsValid() rejects is replaced by "full", so a misspelt
// parameter widens the answer instead of producing an error. An absent parameter is tested as the
// empty string in the same way.
syncapi::GetSyncStatusDetails Details(const std::optional<std::string>& v) {
  syncapi::GetSyncStatusDetails d(v.value_or(""));
  return d.IsValid() ? d : syncapi::GetSyncStatusDetails("full");
}

// The shard, database and collection of a topic-endpoint request; without
// "shard" all three stay empty.
struct TopicQuery {
  // Zero is also what a request without "shard" leaves here, so this field alone cannot tell that
  // request from one with shard=0; the two names have to be looked at with it.
  uint64_t shard = 0;
  std::string database;
  std::string collection;
};

// All or nothing: either every field is filled from the query, or none is, or the request fails as
// a bad request. For example "?shard=3&database=d" fails for want of a collection, whereas
// "?database=d" succeeds with empty fields.
Result<TopicQuery> ReadTopicQuery(const httpserver::Request& req) {
  TopicQuery q;
  auto shard = req.Query("shard");
  // Leaves before looking at the other two parameters, so a database or collection sent without a
  // shard is ignored and not reported.
  if (!shard) return q;
  const char* end = shard->data() + shard->size();
  // The target is unsigned, so from_chars accepts neither a minus nor a plus sign, and it skips no
  // leading blanks.
  auto [ptr, ec] = std::from_chars(shard->data(), end, q.shard);
  // The error code catches text without leading digits and values beyond 64 bits, such as
  // 18446744073709551616. The pointer check catches trailing text: "12x" parses as 12 but stops at
  // the "x", short of the end.
  if (shard->empty() || ec != std::errc() || ptr != end) {
    return Fail(
        errors::Wrap(syncapi::BadRequestError(), fmt::format("shard value \"{}\" should be a number >= 0", *shard)));
  }
  // From here on a shard has been given, which makes both names mandatory. The checks are for
  // presence; the content of the names is left to the master.
  auto database = req.Query("database");
  if (!database) return Fail(errors::Wrap(syncapi::BadRequestError(), "database param must be provided"));
  auto collection = req.Query("collection");
  if (!collection) return Fail(errors::Wrap(syncapi::BadRequestError(), "collection param must be provided"));
  q.database = std::move(*database);
  q.collection = std::move(*collection);
  return q;
}

// The checksum routes take their options from an optional body: a missing
// or unreadable one means the zero options.
syncapi::ChecksumSynchronizationRequestOptions ChecksumOptions(const httpserver::Request& req) {
  syncapi::ChecksumSynchronizationRequestOptions options{};
  // Resets the whole record after a failed parse, so that no field filled before the failure can
  // reach the master. The caller cannot tell this case from a request that sent no options.
  if (!parseBody(req, options)) options = {};
  return options;
}

// Takes the list by value and moves it on, so a temporary result is not copied. It is a named
// function because both task listings share it.
syncapi::TasksResponse WrapTasks(std::vector<syncapi::TaskInfo> tasks) { return {.Tasks = std::move(tasks)}; }

}  // namespace

// Entries are positional: method, path pattern, authenticators, handler and, for some, a body
// setting. A ":name" segment and the params.Get call that reads it are tied only by their text, so
// renaming one means renaming the other.
std::vector<Route> MasterRoutes(MasterAPI& m) {
  std::vector<Route> r = {
      {"GET",
       "/_api/endpoints",
       {A::clientCertAuth, A::jwtAuth, A::monitoringTokenAuth, A::basicAuth, A::directMQAnyTokenAuth},
       [&m](const Call& c) {
         // The master returns a bare endpoint; the second lambda puts it into the response record,
         // moving it to avoid a copy. Without "internal" in the query the flag passed is false.
         ReplyWrapped(c, m.GetEndpoints(c.ctx, ParseBoolOrFalse(c.req.Query("internal"))),
                      [](syncapi::Endpoint e) { return syncapi::EndpointsResponse{.Endpoints = std::move(e)}; });
       }},
      {"GET",
       "/_api/leader/endpoint",
       {A::clientCertAuth, A::jwtAuth, A::monitoringTokenAuth, A::basicAuth},
       [&m](const Call& c) {
         // Answers with the same record as /_api/endpoints, but takes no "internal" flag and does
         // not list directMQAnyTokenAuth.
         ReplyWrapped(c, m.GetLeaderEndpoint(c.ctx),
                      [](syncapi::Endpoint e) { return syncapi::EndpointsResponse{.Endpoints = std::move(e)}; });
       }},
      {"GET",
       "/_api/masters",
       {A::clientCertAuth, A::jwtAuth, A::basicAuth, A::directMQAnyTokenAuth},
       [&m](const Call& c) {
         ReplyWrapped(c, m.Masters(c.ctx), [](std::vector<syncapi::MasterInfo> v) {
           return syncapi::MastersResponse{.Masters = std::move(v)};
         });
       }},
      {"GET", "/_api/message-timeout", kJwtCertBasic, [&m](const Call& c) { Reply(c, m.GetMessageTimeout(c.ctx)); }},
      {"PUT", "/_api/message-timeout", kJwtCertBasic,
       [&m](const Call& c) {
         // The inner lambda captures the call by reference, here and in the other body handlers,
         // so it relies on WithBody running it before returning and must not be stored for later.
         WithBody<syncapi::MessageTimeoutInfo>(
             c, [&](const auto& in) { Reply(c, m.SetMessageTimeout(c.ctx, in.MessageTimeout)); });
       }},
      {"GET", "/_api/sync", kJwtCertBasic,
       [&m](const Call& c) { Reply(c, m.Status(c.ctx, Details(c.req.Query("details")))); }},
      {"POST", "/_api/sync", kJwtCertBasic,
       [&m](const Call& c) {
         WithBody<syncapi::SynchronizationRequest>(c, [&](const auto& in) { Reply(c, m.Synchronize(c.ctx, in)); });
       },
       kCertificatesBody},
      {"GET", "/_api/sync/compatibility", kJwtCertBasic,
       [&m](const Call& c) {
         // Reads the same request type as POST /_api/sync even though this is a GET, so the client
         // has to send a body with its GET.
         WithBody<syncapi::SynchronizationRequest>(c,
                                                   [&](const auto& in) { Reply(c, m.CheckCompatibility(c.ctx, in)); });
       },
       kCertificatesBody},
      {"DELETE", "/_api/sync", kJwtCertBasic,
       [&m](const Call& c) {
         // This DELETE also takes its arguments from a body, unlike the barrier and outgoing
         // cancellations below, which use the path and query.
         WithBody<syncapi::CancelSynchronizationRequest>(
             c, [&](const auto& in) { Reply(c, m.CancelSynchronization(c.ctx, in)); });
       }},
      {"GET", "/_api/sync/barrier", kJwtCertBasic,
       [&m](const Call& c) { Reply(c, m.GetSynchronizationBarrierStatus(c.ctx)); }},
      {"POST", "/_api/sync/barrier", kJwtCertBasic,
       [&m](const Call& c) { Reply(c, m.CreateSynchronizationBarrier(c.ctx)); }},
      {"DELETE", "/_api/sync/barrier", kJwtCertBasic,
       [&m](const Call& c) { Reply(c, m.CancelSynchronizationBarrier(c.ctx)); }},
      {"DELETE", "/_api/sync/outgoing/:id", kJwtCertBasic,
       [&m](const Call& c) {
         // An absent server_mode is passed on as the empty string, leaving its interpretation to
         // the master.
         Reply(c, m.CancelOutgoingSynchronization(c.ctx, c.params.Get("id"), c.req.Query("server_mode").value_or("")));
       }},
      {"GET", "/_api/task/id/:id", kJwtCertBasic, [&m](const Call& c) { Reply(c, m.Task(c.ctx, c.params.Get("id"))); }},
      {"GET", "/_api/task", kJwtCertBasic, [&m](const Call& c) { ReplyWrapped(c, m.Tasks(c.ctx), WrapTasks); }},
      {"GET", "/_api/task/channel/:name", kJwtCertBasic,
       [&m](const Call& c) { ReplyWrapped(c, m.TasksByChannel(c.ctx, c.params.Get("name")), WrapTasks); }},
      {"GET", "/_api/worker/:id", kJwtCertBasic,
       [&m](const Call& c) { Reply(c, m.RegisteredWorker(c.ctx, c.params.Get("id"))); }},
      {"GET", "/_api/worker", kJwtCertBasic,
       [&m](const Call& c) {
         ReplyWrapped(c, m.RegisteredWorkers(c.ctx), [](std::vector<syncapi::WorkerRegistration> v) {
           return syncapi::WorkerRegistrations{.Workers = std::move(v)};
         });
       }},
      {"PUT", "/_api/sync/database/:db/collection/:col/shard/:shardIndex/reset", kJwtCertBasic,
       [&m](const Call& c) {
         // The master is called only from within the callback, so a request for which
         // WithShardIndex does not invoke it never reaches the master. The index arrives as a
         // signed 64-bit number, unlike the unsigned one in TopicQuery.
         WithShardIndex(c, [&](int64_t shard) {
           Reply(c, m.ResetShardSynchronization(c.ctx, c.params.Get("db"), c.params.Get("col"), shard));
         });
       }},
      {"GET", "/_api/sync/database/:db/collection/:col/shard/:shardIndex/checksum", kJwtCertBasic,
       [&m](const Call& c) {
         WithShardIndex(c, [&](int64_t shard) {
           // ChecksumOptions is used here in place of WithBody because the body is optional:
           // unreadable options still lead to a checksum call, made with the zero options.
           Reply(c, m.GetChecksumShardSynchronization(c.ctx, c.params.Get("db"), c.params.Get("col"), shard,
                                                      ChecksumOptions(c.req)));
         });
       }},
      {"GET", "/_api/sync/database/:db/collection/:col/indexes/checksum", kJwtCertBasic,
       [&m](const Call& c) {
         // Index checksums cover a collection and not a single shard, so there is no shard index
         // to parse.
         Reply(c, m.GetChecksumIndexesSynchronization(c.ctx, c.params.Get("db"), c.params.Get("col"),
                                                      ChecksumOptions(c.req)));
       }},
      {"GET", "/_api/sync/database/:db/view/:view/checksum", kJwtCertBasic,
       [&m](const Call& c) {
         Reply(c, m.GetChecksumViewSynchronization(c.ctx, c.params.Get("db"), c.params.Get("view"),
                                                   ChecksumOptions(c.req)));
       }},
      {"GET", "/_api/sync/configuration", kJwtCertBasic,
       [&m](const Call& c) { Reply(c, m.GetClusterConfiguration(c.ctx)); }},
      {"GET", "/_api/sync/shards", kJwtCertBasic, [&m](const Call& c) { Reply(c, m.GetDataCentersInfo(c.ctx)); }},
      {"GET", "/_api/channels/prefix", kCertJwt,
       [&m](const Call& c) {
         ReplyWrapped(c, m.ChannelPrefix(c.ctx),
                      [](std::string p) { return syncapi::ChannelPrefixInfo{.Prefix = std::move(p)}; });
       }},
      {"GET", "/_api/mq/config", kCertJwt, [&m](const Call& c) { Reply(c, m.CreateMessageQueueConfig(c.ctx)); }},
      {"PUT", "/_api/mq/config", kCertJwt,
       [&m](const Call& c) {
         WithBody<syncapi::UpdateMQConfigRequest>(c,
                                                  [&](const auto& in) { Reply(c, m.UpdateMessageQueue(c.ctx, in)); });
       }},
      {"GET", "/_api/mq/channel/:name/is-relevant", kJwt,
       [&m](const Call& c) {
         // Wraps the plain bool in a record, so that the reply is an object with a named field.
         ReplyWrapped(c, m.IsChannelRelevant(c.ctx, c.params.Get("name")),
                      [](bool relevant) { return syncapi::IsChannelRelevantResponse{.IsRelevant = relevant}; });
       }},
      {"GET",
       "/_api/mq/direct/channel/:name/endpoint",
       {A::clientCertAuth, A::directMQAnyTokenAuth, A::jwtAuth},
       [&m](const Call& c) {
         auto q = ReadTopicQuery(c.req);
         // Stops before the master is called; a bad shard or a missing name is answered from the
         // error that ReadTopicQuery built.
         if (!q) return handleError(c.w, q.error());
         // The query's fields are passed in the order database, collection, shard. For a request
         // without a shard these are two empty strings and 0, and the channel name from the path
         // is all that identifies the topic.
         Reply(c, m.GetDirectMQTopicEndpoint(c.ctx, c.params.Get("name"), q->database, q->collection, q->shard));
       }},
      {"POST", "/_api/mq/direct/token/renew", kRenewalToken,
       [&m](const Call& c) {
         // Both token routes take the token from the body, but renewal goes through kRenewalToken
         // while cloning uses kAnyToken. Sharing one list would lose the separate treatment of
         // renewals that carry no token.
         WithBody<syncapi::DirectMQTokenRequest>(
             c, [&](const auto& in) { Reply(c, m.RenewDirectMQToken(c.ctx, in.Token)); });
       }},
      {"POST", "/_api/mq/direct/token/clone", kAnyToken,
       [&m](const Call& c) {
         WithBody<syncapi::DirectMQTokenRequest>(
             c, [&](const auto& in) { Reply(c, m.CloneDirectMQToken(c.ctx, in.Token)); });
       }},
      // The client sends an empty object, which is not read.
      {"POST", "/_api/sync/database/:db/collection/:col/shard/:shardIndex", kJwt,
       [&m](const Call& c) {
         WithShardIndex(c, [&](int64_t shard) {
           Reply(c, m.SynchronizeShard(c.ctx, c.params.Get("db"), c.params.Get("col"), shard));
         });
       }},
      {"DELETE", "/_api/sync/database/:db/collection/:col/shard/:shardIndex", kJwt,
       [&m](const Call& c) {
         WithShardIndex(c, [&](int64_t shard) {
           Reply(c, m.CancelSynchronizeShard(c.ctx, c.params.Get("db"), c.params.Get("col"), shard));
         });
       }},
      {"PUT", "/_api/sync/multiple/status", kJwt,
       [&m](const Call& c) {
         WithBody<syncapi::SynchronizationShardStatusRequest>(c, [&](const auto& in) {
           // A body without entries counts as an empty list, and the master is still called with
           // it. Because the body is const here, value_or copies the entries.
           Reply(c, m.SynchronizeShardStatus(c.ctx, in.Entries.value_or(syncapi::ShardStatusEntries{})));
         });
       },
       kShardListBody},
      {"PUT", "/_api/sync/status", kJwt,
       [&m](const Call& c) {
         WithBody<syncapi::UpdateIncomingSynchronizationStatusRequest>(
             c, [&](const auto& in) { Reply(c, m.UpdateIncomingSynchronizationStatus(c.ctx, in)); });
       }},
      {"POST", "/_api/sync/outgoing", kCertJwt,
       [&m](const Call& c) {
         WithBody<syncapi::OutgoingSynchronizationRequest>(
             c, [&](const auto& in) { Reply(c, m.OutgoingSynchronization(c.ctx, in)); });
       },
       kCertificatesBody},
      {"POST", "/_api/sync/outgoing/:id/barrier", kCertJwt,
       [&m](const Call& c) { Reply(c, m.CreateOutgoingSynchronizationBarrier(c.ctx, c.params.Get("id"))); }},
      {"DELETE", "/_api/sync/outgoing/:id/barrier", kCertJwt,
       [&m](const Call& c) { Reply(c, m.CancelOutgoingSynchronizationBarrier(c.ctx, c.params.Get("id"))); }},
      {"POST", "/_api/sync/outgoing/:id/database/:db/collection/:col/shard/:shardIndex", kCertJwt,
       [&m](const Call& c) {
         WithShardIndex(c, [&](int64_t shard) {
           // The shard index is dealt with first, so the body is read only once WithShardIndex has
           // invoked its callback. Both lambdas refer to the enclosing call and have to finish
           // within it.
           WithBody<syncapi::OutgoingSynchronizeShardRequest>(c, [&](const auto& in) {
             Reply(c, m.OutgoingSynchronizeShard(c.ctx, c.params.Get("id"), c.params.Get("db"), c.params.Get("col"),
                                                 shard, in));
           });
         });
       }},
      {"DELETE", "/_api/sync/outgoing/:id/database/:db/collection/:col/shard/:shardIndex", kCertJwt,
       [&m](const Call& c) {
         // Cancelling needs only the identifiers in the path, so no body is read, unlike the POST
         // and reset routes on either side.
         WithShardIndex(c, [&](int64_t shard) {
           Reply(c, m.CancelOutgoingSynchronizeShard(c.ctx, c.params.Get("id"), c.params.Get("db"), c.params.Get("col"),
                                                     shard));
         });
       }},
      {"PUT", "/_api/sync/outgoing/:id/database/:db/collection/:col/shard/:shardIndex/reset", kCertJwt,
       [&m](const Call& c) {
         WithShardIndex(c, [&](int64_t shard) {
           WithBody<syncapi::OutgoingSynchronizeShardRequest>(c, [&](const auto& in) {
             // Reuses the request type of the starting POST but hands on just the two channels,
             // Control before Data; the rest of the record has no effect on a reset.
             Reply(c, m.OutgoingResetShardSynchronization(c.ctx, c.params.Get("id"), c.params.Get("db"),
                                                          c.params.Get("col"), shard, in.Channels.Control,
                                                          in.Channels.Data));
           });
         });
       }},
      {"PUT", "/_api/sync/multiple/outgoing/status", kJwt,
       [&m](const Call& c) {
         // Same body type and treatment of missing entries as /_api/sync/multiple/status, but it
         // calls the outgoing method. The two paths differ by one segment, so take care not to
         // swap the calls.
         WithBody<syncapi::SynchronizationShardStatusRequest>(c, [&](const auto& in) {
           Reply(c, m.OutgoingSynchronizeShardStatus(c.ctx, in.Entries.value_or(syncapi::ShardStatusEntries{})));
         });
       },
       kShardListBody},
      {"PUT", "/_api/task/:id/completed", kJwt,
       [&m](const Call& c) {
         // The task is identified by the path; the body only describes its completion.
         WithBody<syncapi::TaskCompletedRequest>(
             c, [&](const auto& in) { Reply(c, m.TaskCompleted(c.ctx, c.params.Get("id"), in)); });
       }},
      {"PUT", "/_api/worker", kJwt,
       [&m](const Call& c) {
         // Registration has no worker id in its path, whereas the lookup and DELETE routes need
         // one. The record is unpacked here, so a field added to it reaches the master only if
         // this call is extended too.
         WithBody<syncapi::WorkerRegistrationRequest>(c, [&](const auto& in) {
           Reply(c, m.RegisterWorker(c.ctx, in.Endpoint, in.Token, in.HostID, in.DBServerAffinity));
         });
       }},
      {"DELETE", "/_api/worker/:id", kJwt,
       [&m](const Call& c) { Reply(c, m.UnregisterWorker(c.ctx, c.params.Get("id"))); }},
      {"POST", "/_api/worker/configure", kJwt,
       [&m](const Call& c) {
         WithBody<syncapi::ConfigureWorkerRequest>(
             c, [&](const auto& in) { Reply(c, m.ConfigureWorker(c.ctx, in.Endpoint)); });
       }},
  };
  // These two handlers come from functions that are given the master once, while the table is
  // built, and not from lambdas written in place.
  r.push_back({"POST", "/_api/mq/direct/channel/:name/commit", kAnyToken, directMQCommitDirectMQMessage(m)});
  r.push_back({"GET", "/_api/mq/direct/channel/:name/messages", kAnyToken, directMQPassOnDirectMQMessages(m)});
  return r;
}

}  // namespace corvanesync::server
