#include "driver/v1/agency/connection.h"
#include "driver/v1/agency/connection_impl.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "base/trigger/trigger.h"
#include "driver/v1/context.h"
#include "driver/v1/errors.h"
#include "driver/v1/split_send.h"
#include "http/client/transport.h"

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

// A transport that runs DoAll's requests all at once.
bool DrivesTogether(const corvanesync::http::Transport& t) {
  const corvanesync::http::TransportOptions* o = t.StandardOptions();
  return o != nullptr && o->max_connections_per_host == 0;
}

}  // namespace

Result<std::shared_ptr<Connection>> NewAgencyConnection(const http::ConnectionConfig& config) {
  auto conn = std::make_shared<agencyConnection>(config);
  CS_CHECK(conn->UpdateEndpoints(config.Endpoints), WithStack);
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
    const MonoTime attempt_start = clock.Monotonic();
    const MonoTime attempt_deadline =
        std::min(AddSaturated(attempt_start, total / 3), ctx.Deadline().value_or(MonoTime::max()));
    auto result = doOnce(ctx, attempt_deadline, req, permanent);
    if (result) return result;
    if (permanent) return Fail(WithStack(result.error()));
    if (clock.Monotonic() > deadline) {
      return Fail(WithStack(errors::Newf("All {} attemps resulted in temporary failure", attempt)));
    }
    delay = increaseDelay(delay);
    if (trigger::WaitWithContext(ctx, delay, clock) == trigger::Action::ContextDone) return Fail(WithStack(ctx.Err()));
  }
}

// One attempt's sends and what they found. The attempt and every send task
// hold it, so a task never uses anything that ended before it.
struct agencyConnection::FanOut {
  FanOut(const Context& caller, MonoTime attempt_deadline, std::vector<std::shared_ptr<Connection>> agents,
         const Request& req)
      : ctx(WithCancel(caller)), deadline(attempt_deadline), conns(std::move(agents)), single(conns.size() == 1) {
    copies.reserve(conns.size());
    for (size_t i = 0; i < conns.size(); ++i) copies.push_back(req.Clone());
  }

  // The attempt's context with its deadline, for the sends that wait on a
  // context: made on first use, since its timer wakes the clock's thread
  // on every attempt. Called on the attempt's thread before any task
  // starts.
  const Context& Timed() {
    if (!timed) timed.emplace(WithDeadline(ctx.ctx(), deadline));
    return timed->ctx();
  }

  // The sends run together need no timer: the transport ends them at the
  // attempt's deadline itself. It takes a deadline on the steady clock,
  // which only the real clock keeps; on any other the attempt's context
  // bounds them.
  bool SteadyClock() const { return &ctx.ctx().GetClock() == &RealClock(); }
  const Context& TogetherCtx() { return SteadyClock() ? ctx.ctx() : Timed(); }
  std::optional<MonoTime> TogetherDeadline() const {
    return SteadyClock() ? std::optional<MonoTime>(deadline) : std::nullopt;
  }

  // Keeps what agent i's send came to; true when it won.
  bool Settle(size_t i, Result<std::shared_ptr<Response>> resp) {
    if (resp && IsSuccess((*resp)->StatusCode())) {
      {
        std::lock_guard lock(mu);
        if (result) return false;
        result = *resp;
        winner = i;
        // The followers' redirects are usually on their way: a send still
        // running gets as long again as the winner took (bounded) before it
        // is cancelled. Cancelling a send on a worker thread closes its
        // connection, and the next request to that agent pays for a new
        // one, which makes it lose the next race too. A send run together
        // is left running by the transport, which closes its connection
        // only if it has not ended when the next drive starts (bounded).
        const MonoTime now = std::chrono::steady_clock::now();
        losers_until = now + std::min<Duration>(now - begun, maxLoserGrace);
      }
      won.Signal();
      return true;
    }
    Error err = resp ? newCorvaneError((*resp)->StatusCode(), 0, "") : resp.error();
    const bool final_error = IsFinalClientError(err);
    if (final_error || single) {
      std::lock_guard lock(mu);
      if (!error) error = std::move(err);
    }
    if (final_error) ctx.cancel()();
    return false;
  }

  bool Send(size_t i) { return Settle(i, conns[i]->Do(Timed(), *copies[i])); }

  // A send in parallel: once it ended, and after a win, what still runs is
  // cancelled, wherever it runs.
  void SendInParallel(size_t i) {
    const bool winning = Send(i);
    Ended();
    if (winning) CancelLosers();
  }

  // The sends taken apart, to `agents`, all driven on this thread; one
  // task as far as `running` counts. A win gives the others on this thread
  // until the winner's limit, then those on workers.
  void SendTogether(const std::vector<size_t>& agents, std::vector<SplitSend> sends) {
    std::vector<const corvanesync::http::Request*> requests;
    requests.reserve(sends.size());
    for (const SplitSend& s : sends) requests.push_back(&s.request);
    bool winning = false;
    sends.front().transport->DoAll(
        TogetherCtx(), requests, TogetherDeadline(),
        [&](size_t j, Result<corvanesync::http::Response> answer) -> std::optional<MonoTime> {
          if (!Settle(agents[j], sends[j].finish(std::move(answer)))) return std::nullopt;
          winning = true;
          std::lock_guard lock(mu);
          return losers_until;
        });
    sends.clear();  // each send's connection slot goes back before the wait
    Ended();
    if (winning) CancelLosers();
  }

  void Ended() {
    if (running.fetch_sub(1, std::memory_order_acq_rel) == 1) all_done.Signal();
  }

  void CancelLosers() {
    MonoTime until;
    {
      std::lock_guard lock(mu);
      until = losers_until;
    }
    WaitAny({all_done}, until);
    ctx.cancel()();
  }

  const MonoTime begun = std::chrono::steady_clock::now();
  // Cancelled by a final client error, and once a send won.
  const ScopedContext ctx;
  // When the attempt ends, on the caller's clock.
  const MonoTime deadline;
  std::optional<ScopedContext> timed;
  const std::vector<std::shared_ptr<Connection>> conns;
  std::vector<std::unique_ptr<Request>> copies;
  const bool single;

  std::mutex mu;
  std::shared_ptr<Response> result;  // the first success
  size_t winner = 0;                 // whose it is
  MonoTime losers_until{};           // when the sends still running are cancelled
  Error error;                       // the first final failure
  Event won;                         // signalled with the first success

  // Tasks started and not yet ended; all_done is signalled when the last
  // one ends.
  std::atomic<size_t> running{0};
  Event all_done;
};

Result<std::shared_ptr<Response>> agencyConnection::doOnce(const Context& caller, MonoTime attempt_deadline,
                                                           Request& req, bool& permanent) {
  auto conns = agents();
  if (conns.empty()) {
    permanent = true;
    return Fail(NoConnections());
  }
  const size_t n = conns.size();
  auto fan = std::make_shared<FanOut>(caller, attempt_deadline, std::move(conns), req);

  if (caller.Value(keyResponse) != nullptr || caller.Value(keyRawResponse) != nullptr) {
    // One send at a time fills the caller's slot. Once one of them ended
    // the fan-out (a winner, a client error, or the attempt's time), a later
    // send could only fail with the context's error. The agent that won
    // last goes first, so that a follower's redirect is not paid for on
    // every request (the agency's long poll comes this way).
    const size_t first = preferred_.load(std::memory_order_relaxed) % n;
    for (size_t k = 0; k < n; ++k) {
      if (k > 0 && (fan->won.Signaled() || fan->Timed().Done().Signaled())) break;
      fan->Send((first + k) % n);
    }
  } else {
    // The sends that can be taken apart run together on this thread: no
    // thread hand-off, no wake-up of the caller. The others (an agent whose
    // login is still to be made or whose send slots are all taken, a
    // transport that cannot run several transfers at once on one thread)
    // run on worker threads; when none runs here, the first of them does.
    // The agent that won last goes first either way.
    const size_t own = preferred_.load(std::memory_order_relaxed) % n;
    std::vector<size_t> together_agents;
    std::vector<SplitSend> together;
    std::vector<size_t> threaded;
    for (size_t k = 0; k < n; ++k) {
      const size_t i = (own + k) % n;
      auto split = SplitOf(*fan->conns[i], fan->TogetherCtx(), fan->TogetherDeadline(), *fan->copies[i]);
      if (!split) {
        fan->Settle(i, Fail(split.error()));
      } else if (*split && DrivesTogether(*(*split)->transport) &&
                 (together.empty() || together.front().transport == (*split)->transport)) {
        together_agents.push_back(i);
        together.push_back(std::move(**split));
      } else {
        threaded.push_back(i);
      }
    }
    if (!together.empty() || !threaded.empty()) {
      fan->running.store(1, std::memory_order_relaxed);
      Status started = Ok();
      if (!threaded.empty()) fan->Timed();  // before any task can use it
      for (size_t k = together.empty() ? 1 : 0; k < threaded.size() && started; ++k) {
        fan->running.fetch_add(1, std::memory_order_relaxed);
        started = workers_.Run([fan, i = threaded[k]] { fan->SendInParallel(i); });
        if (!started) fan->running.fetch_sub(1, std::memory_order_relaxed);
      }
      if (!started) {
        // The sends that did start are called off; none outlives the attempt.
        fan->ctx.cancel()();
        fan->Ended();
      } else if (!together.empty()) {
        fan->SendTogether(together_agents, std::move(together));
      } else {
        fan->SendInParallel(threaded.front());
      }
      // Every send ends before the attempt does.
      WaitAny({fan->all_done});
      if (!started) {
        permanent = true;
        return Fail(started.error());
      }
    }
  }

  std::lock_guard lock(fan->mu);
  if (fan->result) {
    preferred_.store(fan->winner, std::memory_order_relaxed);
    return fan->result;
  }
  if (fan->error) {
    permanent = true;
    return Fail(fan->error);
  }
  return Fail(errors::Newf("All {} servers responded with temporary failure", n));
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
  auto req = CS_TRY(conns.front()->NewRequest(method, path), WithStack);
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
    authed.push_back(CS_TRY(c->SetAuthentication(auth), WithStack));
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
  if (!transport_) transport_ = CS_TRY(http::SendingTransport(config_), WithStack);
  std::vector<std::shared_ptr<Connection>> list;
  list.reserve(endpoints.size());
  for (const std::string& endpoint : endpoints) {
    http::ConnectionConfig config = config_;
    config.Endpoints = {endpoint};
    config.Transport = transport_;
    config.DontFollowRedirect = true;
    std::shared_ptr<Connection> agent = CS_TRY(http::NewConnection(config), WithStack);
    if (auth_) {
      agent = CS_TRY(agent->SetAuthentication(auth_), WithStack);
    }
    list.push_back(std::move(agent));
  }
  connections_ = std::move(list);
  return Ok();
}

}  // namespace corvanesync::driver::agency
