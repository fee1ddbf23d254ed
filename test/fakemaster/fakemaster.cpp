/*
 * Answers a sync master's HTTP routes from in-memory maps of client tokens and topic owners. A
 * request passes the bearer check first, then its handler works on those maps under one mutex.
 * Asking for a topic's endpoint also makes this master a client: it hands a fresh token to the
 * owning worker before telling the reader about it. Task assignment fills the same maps first and
 * contacts the workers afterwards, so queues started by those tasks find their topics and tokens
 * in place. Token lifetimes follow the injected clock, so a test can expire them without waiting.
 */
#include "fakemaster/fakemaster.h"

#include <openssl/rand.h>

#include <fmt/format.h>

#include "syncapi/client/rest_client.h"
#include "syncapi/direct_mq.h"
#include "syncapi/errors.h"
#include "syncapi/server/handlers.h"
#include "syncapi/server/respond.h"

namespace corvanesync::fakemaster {

namespace {

// 64 lower-case hexadecimal characters from 32 random bytes, as a master
// makes its tokens.
std::string NewToken() {
  unsigned char raw[32];
  // RAND_bytes reports success only with 1; any other result leaves the buffer unfit for a token.
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("RAND_bytes failed");
  std::string out;
  // The zero padding keeps two characters per byte (5 becomes "05"), so the token's length is
  // fixed at 64.
  for (unsigned char b : raw) out += fmt::format("{:02x}", b);
  return out;
}

// Gives the answer its outer object, with the endpoint under the key "endpoints".
struct EndpointsResponse {
  syncapi::Endpoint Endpoints;
};
CS_RECORD(EndpointsResponse, CS_FIELD(Endpoints, "endpoints"))

}  // namespace

// The lambdas capture this but run only per request, so they may refer to members that are built
// later. The server starts last, once every route is in the router.
FakeMaster::FakeMaster(Clock& clock)
    : clock_(clock),
      workers_(clock, kJWTSecret),
      sync_([this](const httpserver::Request& r) { return workers_.HasValidJWT(r); }),
      statuses_([this](const httpserver::Request& r) { return workers_.HasValidJWT(r); }),
      outgoingShards_([this](const httpserver::Request& r) { return Accepts(r); }) {
  using httpserver::Params;
  using httpserver::Request;
  using httpserver::ResponseWriter;
  // value() ends the test loudly should a route be refused.
  router_
      .Handle("GET", "/_api/endpoints",
              [this](const Context&, const Request& r, ResponseWriter& w, const Params&) {
                if (Authorized(r, w)) Endpoints(w);
              })
      .value();
  router_
      .Handle("GET", "/_api/role",
              [this](const Context&, const Request& r, ResponseWriter& w, const Params&) {
                // Stricter than the other routes here: a client token that Accepts would admit
                // still gets 401.
                if (!workers_.HasValidJWT(r)) return server::writeError(w, 401, "Invalid token");
                (void)server::sendJSON(w, 200, syncapi::RoleInfo{.Role = syncapi::RoleMaster});
              })
      .value();
  router_
      .Handle("GET", "/_api/mq/direct/channel/:name/endpoint",
              [this](const Context& ctx, const Request& r, ResponseWriter& w, const Params& p) {
                if (Authorized(r, w)) TopicEndpoint(ctx, p.Get("name"), w);
              })
      .value();
  router_
      .Handle("POST", "/_api/mq/direct/token/renew",
              [this](const Context&, const Request& r, ResponseWriter& w, const Params&) {
                if (Authorized(r, w)) Renew(r, w);
              })
      .value();
  router_
      .Handle("POST", "/_api/mq/direct/token/clone",
              [this](const Context&, const Request& r, ResponseWriter& w, const Params&) {
                if (Authorized(r, w)) CloneToken(r, w);
              })
      .value();
  workers_.Register(router_);
  sync_.Register(router_);
  statuses_.Register(router_);
  outgoingShards_.Register(router_);
  server_ = std::make_unique<httpserver::testing::ServerThread>(router_.AsServeFunc());
}

// Members are destroyed in reverse order of declaration, so server_ goes before the router and the
// state its handlers use.
FakeMaster::~FakeMaster() = default;

std::string FakeMaster::Endpoint() const { return server_->Url("127.0.0.1", ""); }

// The ttl is stored beside the expiry because renewals and clones need it later. Adding a known
// token again replaces both values.
void FakeMaster::AddClientToken(const std::string& token, Duration ttl) {
  std::lock_guard lock(mu_);
  clientTokens_[token] = {AddSaturated(clock_.Monotonic(), ttl), ttl};
}

// Erasing differs from expiring: a later renewal finds nothing and gets 404, while an expired
// entry stays in the map and gets 400. Clones are entries of their own and stay valid.
void FakeMaster::RevokeClientToken(const std::string& token) {
  std::lock_guard lock(mu_);
  clientTokens_.erase(token);
}

void FakeMaster::SetTopicOwner(const std::string& topic, const std::string& workerEndpoint,
                               const std::string& workerMasterToken) {
  std::lock_guard lock(mu_);
  owners_[topic] = {workerEndpoint, workerMasterToken};
}

void FakeMaster::SetTopicTokenTTL(Duration ttl) {
  std::lock_guard lock(mu_);
  topicTokenTTL_ = ttl;
}

int FakeMaster::RenewCalls() const {
  std::lock_guard lock(mu_);
  return renewCalls_;
}

int FakeMaster::CloneCalls() const {
  std::lock_guard lock(mu_);
  return cloneCalls_;
}

int FakeMaster::UnownedTopicRequests() const {
  std::lock_guard lock(mu_);
  return unownedTopicRequests_;
}

// On false the 401 has already been written, so the caller must return without writing to w again.
bool FakeMaster::Authorized(const httpserver::Request& req, httpserver::ResponseWriter& w) {
  if (Accepts(req)) return true;
  server::writeError(w, 401, "Invalid token");
  return false;
}

bool FakeMaster::Accepts(const httpserver::Request& req) {
  if (workers_.HasValidJWT(req)) return true;
  const std::string token = server::BearerTokenOrEmpty(req);
  std::lock_guard lock(mu_);
  const auto it = clientTokens_.find(token);
  // The expiry instant itself still counts as valid, matching Renew and CloneToken, which refuse
  // only when now is past it.
  return it != clientTokens_.end() && clock_.Monotonic() <= it->second.expiresAt;
}

void FakeMaster::Endpoints(httpserver::ResponseWriter& w) {
  (void)server::sendJSON(w, 200, EndpointsResponse{.Endpoints = syncapi::Endpoint{Endpoint()}});
}

void FakeMaster::TopicEndpoint(const Context& ctx, const std::string& topic, httpserver::ResponseWriter& w) {
  Owner owner;
  Duration ttl;
  {
    // Owner and ttl are copied out so that the lock is released before the call to the worker;
    // holding it would block every other request that needs mu_ until the worker answers.
    std::lock_guard lock(mu_);
    const auto it = owners_.find(topic);
    if (it == owners_.end()) {
      ++unownedTopicRequests_;
      return server::writeError(w, 404, fmt::format("no task found for channel {}", topic));
    }
    owner = it->second;
    ttl = topicTokenTTL_;
  }
  const std::string token = NewToken();
  // The lambda gives CS_TRY a function returning Status to leave early from, since the handler
  // itself returns void. The worker must know the token before the reader gets it, or the reader's
  // first fetch could arrive with a token unknown there.
  Status handed = [&]() -> Status {
    auto worker = CS_TRY(syncapi::NewCorvaneSyncClient(syncapi::Endpoint{owner.endpoint}, true, true, nullptr,
                                                       {.BearerToken = owner.masterToken}));
    return worker->Worker()->SetDirectMQTopicToken(ctx, topic, token, ttl);
  }();
  if (!handed) return server::handleError(w, handed.error());
  (void)server::sendJSON(
      w, 200,
      syncapi::DirectMQTopicEndpoint{
          .Endpoint = syncapi::Endpoint{owner.endpoint}, .CACertificate = "", .Token = token, .TokenTTL = ttl});
}

Status FakeMaster::AssignTasks(const Context& ctx, const std::vector<syncapi::TaskInfo>& tasks) {
  struct Start {
    syncapi::WorkerRegistrationRequest worker;
    syncapi::StartTaskRequest request;
  };
  // Three passes keep failure simple: this first one only looks up workers and builds requests, so
  // if the third of three tasks names an unregistered worker, no topic, token or task has been
  // recorded.
  std::vector<Start> starts;
  for (const syncapi::TaskInfo& task : tasks) {
    const auto worker = workers_.RegisteredWorker(task.Assignment.WorkerID);
    if (!worker) return Fail(errors::New(fmt::format("no worker registered as '{}'", task.Assignment.WorkerID)));
    // The reference is good only within this iteration, as the next emplace_back may move the
    // elements.
    Start& start = starts.emplace_back(Start{*worker, {}});
    // Assigns just the TaskData base of the request; the ID and the remote queue settings are
    // filled in separately below.
    static_cast<syncapi::TaskData&>(start.request) = task.Task;
    start.request.ID = task.ID;
    start.request.RemoteMessageQueueConfig.Endpoints = syncapi::Endpoint{Endpoint()};
    start.request.RemoteMessageQueueConfig.Authentication.ClientToken = NewToken();
  }
  // SetTopicOwner and AddClientToken each lock mu_, which is not recursive, so this method must
  // not hold it. With a sender on worker A and a receiver on B, A comes to own the data channel
  // and B the control channel.
  for (size_t i = 0; i < tasks.size(); ++i) {
    const syncapi::TaskData& task = tasks[i].Task;
    const bool receives = task.Type == syncapi::TaskTypeReceiveShard;
    SetTopicOwner(receives ? task.Channels.Control : task.Channels.Data, starts[i].worker.Endpoint,
                  starts[i].worker.Token);
    AddClientToken(starts[i].request.RemoteMessageQueueConfig.Authentication.ClientToken, std::chrono::hours(6));
    workers_.AddTask(tasks[i]);
  }
  // Starts only after all tasks are recorded. A refusal returns at once: later tasks are not
  // started, while earlier ones and the records above remain.
  for (const Start& start : starts) {
    auto api = CS_TRY(syncapi::NewCorvaneSyncClient(syncapi::Endpoint{start.worker.Endpoint}, true, true, nullptr,
                                                    {.BearerToken = start.worker.Token}));
    CS_TRY(api->Worker()->StartTask(ctx, start.request));
  }
  return Ok();
}

void FakeMaster::Renew(const httpserver::Request& req, httpserver::ResponseWriter& w) {
  syncapi::DirectMQTokenRequest in;
  if (Status st = server::parseBody(req, in); !st) return server::handleError(w, st.error());
  std::lock_guard lock(mu_);
  // Counts each request with a readable body, including those refused below.
  ++renewCalls_;
  const auto it = clientTokens_.find(in.Token);
  if (it == clientTokens_.end()) return server::writeError(w, 404, "unknown token");
  const MonoTime now = clock_.Monotonic();
  if (now > it->second.expiresAt) return server::writeError(w, 400, "token expired");
  // The new expiry runs from now, not from the old expiry: a 10 s token added at 0 s and renewed
  // at 4 s ends at 14 s, not 20 s.
  it->second.expiresAt = AddSaturated(now, it->second.ttl);
  (void)server::sendJSON(w, 200, syncapi::DirectMQToken{.Token = in.Token, .TokenTTL = it->second.ttl});
}

// A copy lives as long as its original would from now, and is renewed
// apart from it.
void FakeMaster::CloneToken(const httpserver::Request& req, httpserver::ResponseWriter& w) {
  syncapi::DirectMQTokenRequest in;
  if (Status st = server::parseBody(req, in); !st) return server::handleError(w, st.error());
  std::lock_guard lock(mu_);
  ++cloneCalls_;
  const auto it = clientTokens_.find(in.Token);
  if (it == clientTokens_.end()) return server::writeError(w, 404, "unknown token");
  const MonoTime now = clock_.Monotonic();
  if (now > it->second.expiresAt) return server::writeError(w, 400, "token expired");
  // The counter, raised under the same lock, keeps copies of one token distinct: the third call,
  // for "t", yields "t-clone-3". Refused calls use up numbers too, so gaps are normal.
  const std::string copy = fmt::format("{}-clone-{}", in.Token, cloneCalls_);
  const Duration ttl = it->second.ttl;
  clientTokens_[copy] = {AddSaturated(now, ttl), ttl};
  (void)server::sendJSON(w, 200, syncapi::DirectMQToken{.Token = copy, .TokenTTL = ttl});
}

}  // namespace corvanesync::fakemaster
