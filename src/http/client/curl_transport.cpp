#include "http/client/curl_transport_impl.h"

#include "http/client/curl_errors.h"
#include "http/client/curl_framing.h"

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
    auto reg = WatchContext(ctx, w.get());
    finished = w->Drive([] { return false; });
  }
  if (!finished) {
    w->Abort();
    return Fail(UrlError(req.method, req.url, ctx.Err(), w->written));
  }
  return Answer(*w);
}

void CurlTransport::DoAll(const Context& ctx, std::span<const Request* const> reqs, std::optional<MonoTime> deadline,
                          const EndedFn& ended) {
  // A request waiting for its origin's slot would wait for one that this
  // same thread holds.
  if (options_.max_connections_per_host > 0) return Transport::DoAll(ctx, reqs, deadline, ended);
  std::optional<MonoTime> limit;
  auto end = [&](size_t i, Result<Response> answer) {
    if (auto until = ended(i, std::move(answer)); until && (!limit || *until < *limit)) limit = until;
  };
  // The running transfers by request; the first one started drives all.
  std::vector<std::optional<WorkerLease>> running(reqs.size());
  Worker* host = nullptr;
  size_t left = 0;
  for (size_t i = 0; i < reqs.size(); ++i) {
    const Request& req = *reqs[i];
    if (Error e = ctx.Err()) {
      end(i, Fail(UrlError(req.method, req.url, e, false)));
      continue;
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      end(i, Fail(UrlError(req.method, req.url, errors::DeadlineExceeded(), false)));
      continue;
    }
    if (auto st = CheckRequestFraming(req); !st) {
      end(i, Fail(UrlError(req.method, req.url, st.error(), false)));
      continue;
    }
    auto lease = Acquire(ctx, req, host == nullptr);  // no slot to wait for
    if (!lease) {
      end(i, Fail(lease.error()));
      continue;
    }
    if (!(*lease)->Start(req, false, host ? host->multi : nullptr)) {
      end(i, Fail(UrlError(req.method, req.url, errors::New("cannot add transfer"), false)));
      continue;
    }
    if (host) {
      host->NoteOrigin(Origin(req.url));
    } else {
      host = lease->get();
    }
    running[i].emplace(std::move(*lease));
    ++left;
    // The request leaves now, before the next one is set up: the first
    // usually decides.
    int active = 0;
    curl_multi_perform(host->multi, &active);
  }
  if (left == 0) return;

  // Ends every transfer still running with `why`. With `park`, a lent
  // transfer already sent runs on (see the end).
  auto abandon = [&](const Error& why, bool park) {
    for (size_t i = 0; i < running.size(); ++i) {
      if (!running[i] || (*running[i])->done) continue;
      Worker& w = **running[i];
      if (!park || !w.written || &w == host) w.Abort();
      end(i, Fail(UrlError(w.method, w.url, why, w.written)));
    }
  };
  auto reg = WatchContext(ctx, host);
  while (left > 0) {
    int active = 0;
    curl_multi_perform(host->multi, &active);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(host->multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      const CURLcode code = msg->data.result;
      CURL* easy = msg->easy_handle;
      for (size_t i = 0; i < running.size(); ++i) {
        if (!running[i] || (*running[i])->easy != easy) continue;
        (*running[i])->Complete(code);
        --left;
        end(i, Answer(**running[i]));
        break;
      }
    }
    if (left == 0) break;
    if (host->ctx_done.load(std::memory_order_acquire)) {
      abandon(ctx.Err(), false);
      break;
    }
    int wait_ms = 1000;
    const MonoTime now = std::chrono::steady_clock::now();
    if (deadline && *deadline <= now) {
      abandon(errors::DeadlineExceeded(), false);
      break;
    }
    if (limit && *limit <= now) {
      abandon(errors::ContextCanceled(), true);
      break;
    }
    for (const std::optional<MonoTime>& until : {deadline, limit}) {
      // Rounded up: a poll cut short would only spin.
      if (until) {
        wait_ms = static_cast<int>(
            std::min<int64_t>(wait_ms, std::chrono::ceil<std::chrono::milliseconds>(*until - now).count()));
      }
    }
    curl_multi_poll(host->multi, nullptr, 0, wait_ms, nullptr);
  }
  reg.Reset();
  // The host goes back to the pool last, as the most recently used one:
  // the next joint drive to these servers gets it and its connections,
  // and the transfers parked on it.
  const MonoTime now = std::chrono::steady_clock::now();
  for (auto it = running.rbegin(); it != running.rend(); ++it) {
    if (*it && (*it)->get() != host && (**it)->in_multi) {
      (*it)->get()->parked_until = now + std::min(now - (**it)->started, kMaxParkedRun);
      host->parked.push_back((*it)->Detach());
    }
    it->reset();
  }
}

Result<Response> CurlTransport::Answer(Worker& w) {
  if (Status st = Verdict(w); !st) return Fail(st.error());
  std::optional<json::SpecialBlocks> marks;
  if (w.mark_json) marks = std::move(w.marks);
  return Response{.status = w.status,
                  .header = std::move(w.header),
                  .body = std::move(w.data),
                  .url = w.EffectiveUrl(),
                  .marks = std::move(marks)};
}

// The verdict on a transfer that ended, or whose answer's header arrived.
Status CurlTransport::Verdict(const Worker& w) {
  if (w.done && w.result != CURLE_OK) {
    return Fail(UrlError(w.method, w.url, MapCurlError(ReadOutcome(w.easy, w.result, w.errbuf)), w.written));
  }
  if (w.redirect == RedirectPolicy::kFail && IsRedirectStatus(w.status)) {
    std::string location = w.header.Get("Location");
    return Fail(UrlError(w.method, w.url, errors::Newf("redirect not allowed: {} to {}", w.status, location), true,
                         std::make_shared<RedirectRefused>(w.status, location)));
  }
  return Ok();
}

Result<CurlTransport::WorkerLease> CurlTransport::Acquire(const Context& ctx, const Request& req, bool note_origin) {
  std::string_view origin = Origin(req.url);
  SemaphoreToken slot;
  if (options_.max_connections_per_host > 0) {
    auto held = HostSlots(origin).Hold(ctx);
    if (!held) return Fail(UrlError(req.method, req.url, ctx.Err(), false));
    slot = std::move(*held);
  }
  std::unique_ptr<Worker> w;
  {
    std::lock_guard lock(mu_);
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
  Reap(*w);
  if (note_origin) w->NoteOrigin(origin);
  return WorkerLease(this, std::move(w), std::move(slot));
}

void CurlTransport::Reap(Worker& w) {
  if (w.parked.empty()) return;
  for (;;) {
    int active = 0;
    curl_multi_perform(w.multi, &active);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(w.multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      for (const auto& p : w.parked) {
        if (p->easy == msg->easy_handle) {
          p->Complete(msg->data.result);
          break;
        }
      }
    }
    // Waits for the latest one still allowed to run: they run together.
    std::optional<MonoTime> until;
    for (const auto& p : w.parked) {
      if (p->in_multi && (!until || p->parked_until > *until)) until = p->parked_until;
    }
    const MonoTime now = std::chrono::steady_clock::now();
    if (!until || *until <= now) break;
    // Rounded up: a poll cut short would only spin; an answer ends it.
    curl_multi_poll(w.multi, nullptr, 0,
                    static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*until - now).count()), nullptr);
  }
  // Release cuts off a transfer still running.
  for (auto& p : std::exchange(w.parked, {})) Release(std::move(p));
}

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
