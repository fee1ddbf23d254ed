/*
 * Runs a buffered request on a pooled worker and turns its end into a response or an error. Do
 * takes a worker from Acquire, which waits for a host slot before it looks through the idle
 * workers, then starts and drives the transfer on the calling thread and lets Verdict judge it.
 * Release puts a worker back into the pool. The pool and the table of host slots are shared by all
 * callers under one mutex, which is not held during a transfer.
 */
#include "pkg/http/curl_transport_impl.h"

#include "pkg/http/curl_errors.h"
#include "pkg/http/curl_framing.h"

namespace corvanesync::http::detail {

Result<Response> CurlTransport::Do(const Context& ctx, const Request& req) {
  if (Error e = ctx.Err()) return Fail(UrlError(req.method, req.url, e, false));
  if (auto st = CheckRequestFraming(req); !st) return Fail(UrlError(req.method, req.url, st.error(), false));
  auto lease = Acquire(ctx, req);
  if (!lease) return Fail(lease.error());
  WorkerLease w = std::move(*lease);
  if (!w->Start(req, false)) return Fail(UrlError(req.method, req.url, errors::New("cannot add transfer"), false));
  bool finished;
  {
    // The callback keeps a raw pointer to the worker, so the registration lives no longer than the
    // drive.
    auto reg = WatchContext(ctx, w.get());
    finished = w->Drive([] { return false; });
  }
  if (!finished) {
    // Abort leaves `written` as it is, so the error still tells whether the request had gone out.
    w->Abort();
    return Fail(UrlError(req.method, req.url, ctx.Err(), w->written));
  }
  if (Status st = Verdict(*w); !st) return Fail(st.error());
  return Response{.status = w->status,
                  .header = std::move(w->header),
                  .body = std::move(w->data),
                  .url = w->EffectiveUrl()};
}

// The verdict on a transfer that ended, or whose answer's header arrived.
Status CurlTransport::Verdict(const Worker& w) {
  if (w.done && w.result != CURLE_OK) {
    return Fail(UrlError(w.method, w.url, MapCurlError(ReadOutcome(w.easy, w.result, w.errbuf)), w.written));
  }
  // With kFail curl does not follow redirects, so a 302 ends as a successful transfer and becomes
  // an error only here.
  if (w.redirect == RedirectPolicy::kFail && IsRedirectStatus(w.status)) {
    std::string location = w.header.Get("Location");
    return Fail(UrlError(w.method, w.url, errors::Newf("redirect not allowed: {} to {}", w.status, location), true,
                         std::make_shared<RedirectRefused>(w.status, location)));
  }
  return Ok();
}

Result<CurlTransport::WorkerLease> CurlTransport::Acquire(const Context& ctx, const Request& req) {
  std::string_view origin = Origin(req.url);
  SemaphoreToken slot;
  // A limit of zero or less means no limit. Waiting for the slot comes first, so a blocked caller
  // keeps no worker from others.
  if (options_.max_connections_per_host > 0) {
    auto held = HostSlots(origin).Hold(ctx);
    if (!held) return Fail(UrlError(req.method, req.url, ctx.Err(), false));
    slot = std::move(*held);
  }
  std::unique_ptr<Worker> w;
  {
    std::lock_guard lock(mu_);
    // Release appends, so searching from the back finds the most recently used match.
    for (size_t i = idle_.size(); i-- > 0;) {
      if (idle_[i]->Serves(origin)) {
        w = std::move(idle_[i]);
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    if (!w && !idle_.empty()) {
      // The least recently used one: its connections are the stalest.
      w = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
  }
  if (!w) w = std::make_unique<Worker>(options_, tracker_.get(), share_.get());
  w->NoteOrigin(origin);
  return WorkerLease(this, std::move(w), std::move(slot));
}

// Callers wait on the returned semaphore after the mutex is released, so an entry must stay in
// place once added.
Semaphore& CurlTransport::HostSlots(std::string_view origin) {
  std::lock_guard lock(mu_);
  auto it = host_slots_.find(origin);
  if (it == host_slots_.end()) {
    it = host_slots_.try_emplace(std::string(origin), options_.max_connections_per_host).first;
  }
  return it->second;
}

void CurlTransport::Release(std::unique_ptr<Worker> w) {
  if (w->in_multi) w->Abort();
  // Declared before the lock and so destroyed after it: closing the evicted worker's connections
  // does not hold up other callers.
  std::unique_ptr<Worker> surplus;
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(w));
  // Each idle worker keeps at least one connection: bound them as the
  // idle connections are bounded.
  if (idle_.size() > static_cast<size_t>(std::max(options_.max_idle_connections, 1))) {
    surplus = std::move(idle_.front());
    idle_.erase(idle_.begin());
  }
}

}  // namespace corvanesync::http::detail

namespace corvanesync::http {

using detail::CurlTransport;
using detail::EnsureCurlGlobal;
using detail::WriteFacts;

Result<std::shared_ptr<Transport>> NewTransport(TransportOptions options) {
  EnsureCurlGlobal();
  const auto& tls = options.tls;
  if (tls.client_certificate_pem.empty() != tls.client_key_pem.empty()) {
    return Fail(errors::New("a client certificate needs both its certificate and its key"));
  }
  return std::shared_ptr<Transport>(std::make_shared<CurlTransport>(std::move(options)));
}

bool RequestWritten(const Error& err) {
  const auto* facts = errors::As<WriteFacts>(err);
  return facts && facts->written;
}

}  // namespace corvanesync::http
