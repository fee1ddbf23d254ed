/*
 * Sends each request to one server out of a shared list and decides, after every attempt, whether
 * the outcome is final or the next server may try. firstAttempt picks the server, the number of
 * tries and the time for each; Do loops over the attempts, and Split prepares a send that has just
 * one. Both pass their outcomes through Settle, so the failover rules live in one place. The
 * server list, the position in it and the authentication are shared between threads under mutex_,
 * which is released before a request is sent.
 */
#include "driver/v1/cluster/connection.h"
#include "driver/v1/cluster/connection_impl.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <tuple>

#include <fmt/ranges.h>

#include "driver/v1/context.h"
#include "driver/v1/errors.h"

namespace corvanesync::driver::cluster {
namespace {

Error NoServers() { return newCorvaneError(503, 0, "no servers available"); }

// The not-leader error of a 503 reply, or no error.
Error NoLeaderError(Response& resp) {
  // Replies with another status, or a 503 whose body does not parse or carries no error, yield an
  // empty error, so Settle hands them to the caller as ordinary responses.
  if (resp.StatusCode() != 503) return {};
  CorvaneError ce;
  if (!resp.ParseBody("", ce) || !ce.HasError) return {};
  Error err = ce.AsError();
  return IsNoLeader(err) ? err : Error();
}

// What one attempt's result comes to: the result to return, or none when
// the request may move on to the next server, after `last`.
std::optional<Result<std::shared_ptr<Response>>> Settle(Result<std::shared_ptr<Response>> result, const Request& sent,
                                                        bool follow_leader_redirect, Error& last) {
  // From here err covers both kinds of failure: a failed send, and a delivered reply that says the
  // server is not the leader.
  Error err = result ? NoLeaderError(**result) : result.error();
  const bool no_leader = result && err;
  // A followed not-leader reply skips all the checks below, even though its request was written.
  // With following off, the same reply becomes an error for the caller instead of a response.
  if (!(no_leader && follow_leader_redirect)) {
    if (!err) return result;
    // Cancellation ends the request even if nothing was written, since the caller no longer wants
    // an answer from any server.
    if (IsCanceled(err)) return Fail(WithStack(err));
    if (sent.Written()) {
      if (IsCorvaneError(err)) return Fail(WithStack(err));
      // Errors from the server keep their type; others are wrapped to show that they came after
      // the request had gone out.
      return Fail(WithStack(ResponseError(err)));
    }
  }
  last = err;
  return std::nullopt;
}

bool FollowsLeaderRedirect(const Context& ctx) {
  const bool* follow_setting = ctx.Value(keyFollowLeaderRedirect);
  return follow_setting ? *follow_setting : true;
}

}  // namespace

Result<std::shared_ptr<Connection>> NewConnection(const ConnectionConfig& config, ServerConnectionBuilder builder,
                                                  std::span<const std::string> endpoints) {
  if (!builder) return Fail(WithStack(InvalidArgumentError("Must provide a connection builder")));
  if (endpoints.empty()) return Fail(WithStack(InvalidArgumentError("Must provide at least 1 endpoint")));
  const Duration timeout = config.DefaultTimeout == Duration::zero() ? defaultTimeout : config.DefaultTimeout;
  auto conn = std::make_shared<clusterConnection>(std::move(builder), timeout);
  // Builds the connection for each endpoint, so a single failing endpoint makes the whole call
  // fail.
  CS_CHECK(conn->UpdateEndpoints(endpoints), WithStack);
  return conn;
}

clusterConnection::clusterConnection(ServerConnectionBuilder builder, Duration default_timeout)
    : connectionBuilder_(std::move(builder)), defaultTimeout_(default_timeout) {}

Duration clusterConnection::AttemptTimeout(Duration total, size_t servers) {
  // Clamped to 1 to 3, so zero servers cannot divide by zero. With 540 s in total, one server gets
  // 540 s, two get 270 s each, and three or more get 180 s each.
  const double share = static_cast<double>(std::max<size_t>(1, std::min<size_t>(3, servers)));
  return Duration(static_cast<Duration::rep>(static_cast<double>(total.count()) / share));
}

std::tuple<std::shared_ptr<Connection>, size_t, Duration> clusterConnection::firstAttempt(const Context& ctx) const {
  const Duration total = ctx.Remaining().value_or(defaultTimeout_);
  if (const std::string* pinned = ctx.Value(keyEndpoint)) {
    // A pinned server gets the whole time, as no other attempt has to share it. If no server has
    // that endpoint, the choice falls through to the shared position.
    if (auto server = getSpecificServer(*pinned)) return {std::move(server), 1, total};
  }
  auto [server, candidates] = getCurrentServer();
  return {std::move(server), candidates, AttemptTimeout(total, candidates)};
}

Result<std::shared_ptr<Response>> clusterConnection::Do(const Context& ctx, Request& req) {
  const bool follow_leader_redirect = FollowsLeaderRedirect(ctx);
  auto [server, candidates, attempt_timeout] = firstAttempt(ctx);
  if (!server) return Fail(WithStack(NoServers()));

  Error last;
  for (size_t attempt = 1;; ++attempt) {
    // A fresh clone for each attempt makes Written() speak of this attempt alone and leaves req
    // unchanged for the next one.
    auto sent = req.Clone();
    Result<std::shared_ptr<Response>> result = [&] {
      ScopedContext attempt_ctx(WithTimeout(ctx, attempt_timeout));
      return server->Do(attempt_ctx.ctx(), *sent);
    }();
    if (auto settled = Settle(std::move(result), *sent, follow_leader_redirect, last)) return std::move(*settled);
    // With three servers and the position at 2, the attempts go to 2, 0 and 1 if no other request
    // moves the position; then the last error is returned.
    if (attempt >= candidates) return Fail(WithStack(last));
    server = getNextServer();
  }
}

Result<std::optional<SplitSend>> clusterConnection::Split(const Context& ctx, std::optional<MonoTime> deadline,
                                                          Request& req) {
  auto [server, candidates, attempt_timeout] = firstAttempt(ctx);
  if (!server) return Fail(WithStack(NoServers()));
  // With one server the attempt's only limit is ctx's own deadline or the
  // one given, which the transfer runs under.
  if (candidates != 1 || (!ctx.Deadline() && !deadline)) return std::optional<SplitSend>();
  // Shared ownership, because the finish step below keeps using the clone after this method has
  // returned.
  std::shared_ptr<Request> sent = req.Clone();
  const bool follow = FollowsLeaderRedirect(ctx);
  // The only attempt: what would move on to a next server fails instead.
  auto settle = [sent, follow](Result<std::shared_ptr<Response>> result) -> Result<std::shared_ptr<Response>> {
    Error last;
    if (auto settled = Settle(std::move(result), *sent, follow, last)) return std::move(*settled);
    return Fail(WithStack(last));
  };
  auto split = SplitOf(*server, ctx, deadline, *sent);
  // Settling a failed result always gives a failure, so taking error() here is valid.
  if (!split) return Fail(settle(Fail(split.error())).error());
  // An empty optional passes through unchanged. Otherwise the server's own finish runs first, and
  // its result is then judged as Do would judge it.
  if (*split) {
    (*split)->finish = [inner = std::move((*split)->finish), settle](Result<corvanesync::http::Response> answer) {
      return settle(inner(std::move(answer)));
    };
  }
  return std::move(*split);
}

std::pair<std::shared_ptr<Connection>, size_t> clusterConnection::getCurrentServer() const {
  std::shared_lock lock(mutex_);
  if (servers_.empty()) return {nullptr, 0};
  // Server and count are read under one lock, so they belong to the same list.
  return {servers_[current_], servers_.size()};
}

std::shared_ptr<Connection> clusterConnection::getSpecificServer(std::string_view endpoint) const {
  std::shared_lock lock(mutex_);
  for (const auto& s : servers_) {
    for (const auto& e : s->Endpoints()) {
      if (e == endpoint) return s;
    }
  }
  return nullptr;
}

std::shared_ptr<Connection> clusterConnection::getNextServer() {
  std::unique_lock lock(mutex_);
  // Needs the exclusive lock because it moves the position for all requests. The list is not empty
  // here: Do has already found a server, and UpdateEndpoints refuses an empty list.
  current_ = (current_ + 1) % servers_.size();
  return servers_[current_];
}

std::shared_ptr<Connection> clusterConnection::firstServer() const {
  std::shared_lock lock(mutex_);
  return servers_.empty() ? nullptr : servers_.front();
}

std::vector<std::string> clusterConnection::Endpoints() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> out;
  for (const auto& s : servers_) {
    for (auto& e : s->Endpoints()) out.push_back(std::move(e));
  }
  return out;
}

Result<std::unique_ptr<Request>> clusterConnection::NewRequest(std::string_view method, std::string_view path) {
  // Takes the first server rather than the current one, so building a request does not depend on
  // the failover position.
  auto server = firstServer();
  if (!server) return Fail(WithStack(NoServers()));
  auto req = CS_TRY(server->NewRequest(method, path), WithStack);
  return req;
}

ProtocolSet clusterConnection::Protocols() const {
  std::shared_lock lock(mutex_);
  ProtocolSet out;
  for (const auto& s : servers_) {
    // The set is a temporary: keep it alive for the whole loop.
    const ProtocolSet set = s->Protocols();
    for (Protocol p : set.list()) out.Add(p);
  }
  return out;
}

Result<std::shared_ptr<Connection>> clusterConnection::SetAuthentication(std::shared_ptr<const Authentication> auth) {
  std::unique_lock lock(mutex_);
  std::vector<std::shared_ptr<Connection>> servers;
  servers.reserve(servers_.size());
  for (const auto& s : servers_) {
    // The new list is built aside, so if one server fails, this connection keeps its old servers
    // and authentication.
    servers.push_back(CS_TRY(s->SetAuthentication(auth), WithStack));
  }
  servers_ = servers;
  auth_ = auth;
  auto copy = std::make_shared<clusterConnection>(connectionBuilder_, defaultTimeout_);
  copy->servers_ = std::move(servers);
  copy->endpoints_ = endpoints_;
  copy->current_ = current_;
  copy->auth_ = std::move(auth);
  return copy;
}

Status clusterConnection::UnmarshalInto(const RawObject& data, const Target& target) {
  auto server = firstServer();
  if (!server) return Fail(WithStack(NoServers()));
  CS_CHECK(server->UnmarshalInto(data, target), WithStack);
  return Ok();
}

Status clusterConnection::UpdateEndpoints(std::span<const std::string> endpoints) {
  if (endpoints.empty()) return Fail(WithStack(InvalidArgumentError("Must provide at least 1 endpoint")));
  std::vector<std::string> sorted(endpoints.begin(), endpoints.end());
  std::ranges::sort(sorted);
  std::shared_ptr<const Authentication> auth;
  {
    std::shared_lock lock(mutex_);
    // Both lists are sorted, so the same endpoints in another order count as unchanged and nothing
    // is dialled.
    if (fmt::format("{}", fmt::join(sorted, ",")) == fmt::format("{}", fmt::join(endpoints_, ","))) return Ok();
    auth = auth_;
  }
  // Dialling and authenticating happen outside the lock, so requests keep
  // flowing to the old servers meanwhile.
  std::vector<std::shared_ptr<Connection>> servers;
  for (const auto& endpoint : sorted) {
    // A failure here or in the authentication below returns before the swap, leaving the old
    // servers in use.
    std::shared_ptr<Connection> server = CS_TRY(connectionBuilder_(endpoint), WithStack);
    if (auth) {
      server = CS_TRY(server->SetAuthentication(auth), WithStack);
    }
    servers.push_back(std::move(server));
  }
  std::unique_lock lock(mutex_);
  servers_ = std::move(servers);
  endpoints_ = std::move(sorted);
  // The old position may lie past the end of a shorter list: position 4 of five servers would be
  // out of range with two.
  current_ = 0;
  return Ok();
}

}  // namespace corvanesync::driver::cluster
