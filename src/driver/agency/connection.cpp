#include "driver/agency/connection.h"
#include "driver/agency/connection_impl.h"

#include <algorithm>
#include <mutex>
#include <atomic>

#include "driver/context.h"
#include "driver/errors.h"

namespace corvanesync::driver::agency {
namespace {

Error NoConnections() { return errors::New("no connections"); }

bool IsSuccess(int status) { return status >= 200 && status <= 299; }

// A client error other than a time-out: no other agent or later attempt
// will answer differently.
bool IsFinalClientError(const Error& err) {
  const CorvaneError* ce = AsCorvaneError(err);
  return ce != nullptr && ce->Code >= 400 && ce->Code <= 499 && ce->Code != 408;
}

}  // namespace

Result<std::shared_ptr<Connection>> NewAgencyConnection(const http::ConnectionConfig& config) {
  auto conn = std::make_shared<agencyConnection>(config);
  if (auto st = conn->UpdateEndpoints(config.Endpoints); !st) return Fail(WithStack(st.error()));
  return std::shared_ptr<Connection>(std::move(conn));
}

Duration increaseDelay(Duration delay) {
  const auto grown = Duration(static_cast<Duration::rep>(static_cast<double>(delay.count()) * 1.5));
  return std::clamp(grown, minAgencyBackoff, maxAgencyBackoff);
}

std::vector<std::shared_ptr<Connection>> agencyConnection::agents() const {
  std::shared_lock lock(mutex_);
  return connections_;
}

Result<std::shared_ptr<Response>> agencyConnection::Do(const Context& ctx, Request& req) {
  Clock& clock = ctx.GetClock();
  const MonoTime start = clock.Monotonic();
  const MonoTime deadline = ctx.Deadline().value_or(start + defaultAgencyTimeout);
  const Duration total = std::max<Duration>(deadline - start, minAgencyTimeout);
  Duration delay = minAgencyBackoff;
  for (int attempt = 1;; ++attempt) {
    bool permanent = false;
    auto result = [&] {
      ScopedContext attempt_ctx(WithTimeout(ctx, total / 3));
      return doOnce(ctx, attempt_ctx.ctx(), req, permanent);
    }();
    if (result) return result;
    if (permanent) return Fail(WithStack(result.error()));
    if (clock.Monotonic() > deadline) {
      return Fail(WithStack(errors::Newf("All {} attemps resulted in temporary failure", attempt)));
    }
    delay = increaseDelay(delay);
    Timer pause = clock.NewTimer(delay);
    if (WaitAny({ctx.Done(), pause.Done()}) == 0) {
      pause.Stop();
      return Fail(WithStack(ctx.Err()));
    }
  }
}

struct agencyConnection::Attempt {
  std::mutex mu;
  std::shared_ptr<Response> result;  // the first success
  Error error;                       // the first final failure
  Event won;                         // signalled with the first success
};

Result<std::shared_ptr<Response>> agencyConnection::doOnce(const Context& caller, const Context& attempt,
                                                           Request& req, bool& permanent) {
  const auto conns = agents();
  if (conns.empty()) {
    permanent = true;
    return Fail(NoConnections());
  }
  const bool sequential = caller.Value(keyResponse) != nullptr || caller.Value(keyRawResponse) != nullptr;
  const bool single = conns.size() == 1;

  ScopedContext fan(WithCancel(attempt));
  Attempt state;
  auto send = [&](Connection& conn, Request& copy) {
    auto resp = conn.Do(fan.ctx(), copy);
    if (resp && IsSuccess((*resp)->StatusCode())) {
      {
        std::lock_guard lock(state.mu);
        if (!state.result) state.result = *resp;
      }
      // In a fan-out the others get a moment to finish (see below).
      if (sequential) {
        fan.cancel()();
      } else {
        state.won.Signal();
      }
      return;
    }
    Error err = resp ? newCorvaneError((*resp)->StatusCode(), 0, "") : resp.error();
    const bool final_error = IsFinalClientError(err);
    if (final_error || single) {
      std::lock_guard lock(state.mu);
      if (!state.error) state.error = std::move(err);
    }
    if (final_error) fan.cancel()();
  };

  std::vector<std::unique_ptr<Request>> copies;
  copies.reserve(conns.size());
  for (size_t i = 0; i < conns.size(); ++i) copies.push_back(req.Clone());
  if (sequential) {
    for (size_t i = 0; i < conns.size(); ++i) {
      // Once the fan-out ended (a winner, a client error, or the attempt's
      // time), a later send could only fail with the context's error.
      if (i > 0 && fan.ctx().Done().Signaled()) break;
      send(*conns[i], *copies[i]);
    }
  } else {
    // Every send ends before the attempt does: none outlives its attempt.
    std::atomic<size_t> running{conns.size()};
    Event all_done;
    for (size_t i = 0; i < conns.size(); ++i) {
      // The event is copied: the last task signals it while Do may return.
      workers_.Run([&, i, done = all_done] {
        send(*conns[i], *copies[i]);
        if (running.fetch_sub(1, std::memory_order_acq_rel) == 1) done.Signal();
      });
    }
    const MonoTime started = std::chrono::steady_clock::now();
    if (WaitAny({all_done, state.won}) == 1) {
      // Cancelling a send closes its connection, and the next request to
      // that agent pays for a new one, which makes it lose the next race
      // too. The followers' redirects are usually on their way: a send
      // still running gets as long again as the winner took (bounded)
      // before it is cancelled.
      const Duration winner = std::chrono::steady_clock::now() - started;
      WaitAny({all_done}, std::chrono::steady_clock::now() + std::min(winner, maxLoserGrace));
      fan.cancel()();
      WaitAny({all_done});
    }
  }

  if (state.result) return state.result;
  if (state.error) {
    permanent = true;
    return Fail(state.error);
  }
  return Fail(errors::Newf("All {} servers responded with temporary failure", conns.size()));
}

std::vector<std::string> agencyConnection::Endpoints() const {
  std::vector<std::string> out;
  for (const auto& c : agents()) {
    for (auto& e : c->Endpoints()) out.push_back(std::move(e));
  }
  return out;
}

Result<std::unique_ptr<Request>> agencyConnection::NewRequest(std::string_view method, std::string_view path) {
  const auto conns = agents();
  if (conns.empty()) return Fail(WithStack(NoConnections()));
  auto req = conns.front()->NewRequest(method, path);
  if (!req) return Fail(WithStack(req.error()));
  return req;
}

ProtocolSet agencyConnection::Protocols() const {
  ProtocolSet out;
  for (const auto& c : agents()) {
    for (Protocol p : c->Protocols().list()) out.Add(p);
  }
  return out;
}

Result<std::shared_ptr<Connection>> agencyConnection::SetAuthentication(std::shared_ptr<const Authentication> auth) {
  std::unique_lock lock(mutex_);
  std::vector<std::shared_ptr<Connection>> authed;
  authed.reserve(connections_.size());
  for (const auto& c : connections_) {
    auto a = c->SetAuthentication(auth);
    if (!a) return Fail(WithStack(a.error()));
    authed.push_back(std::move(*a));
  }
  connections_ = std::move(authed);
  auth_ = std::move(auth);
  return std::shared_ptr<Connection>(shared_from_this());
}

Status agencyConnection::UnmarshalInto(const RawObject& data, const Target& target) {
  const auto conns = agents();
  if (conns.empty()) return Fail(WithStack(NoConnections()));
  return conns.front()->UnmarshalInto(data, target);
}

Status agencyConnection::UpdateEndpoints(std::span<const std::string> endpoints) {
  std::unique_lock lock(mutex_);
  std::vector<std::shared_ptr<Connection>> list;
  list.reserve(endpoints.size());
  for (const std::string& endpoint : endpoints) {
    http::ConnectionConfig config = config_;
    config.Endpoints = {endpoint};
    config.DontFollowRedirect = true;
    auto conn = http::NewConnection(config);
    if (!conn) return Fail(WithStack(conn.error()));
    std::shared_ptr<Connection> agent = std::move(*conn);
    if (auth_) {
      auto authed = agent->SetAuthentication(auth_);
      if (!authed) return Fail(WithStack(authed.error()));
      agent = std::move(*authed);
    }
    list.push_back(std::move(agent));
  }
  connections_ = std::move(list);
  return Ok();
}

}  // namespace corvanesync::driver::agency
