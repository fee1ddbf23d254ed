// Streamed answers of the libcurl transport.
#include "http/client/curl_transport_impl.h"

#include <cstring>

#include "http/client/curl_errors.h"
#include "http/client/curl_framing.h"

namespace corvanesync::http::detail {

// The body of a streamed answer: each Read drives the transfer on the
// reader's thread until some of the body has arrived.
class CurlBodyReader final : public BodyReader {
 public:
  CurlBodyReader(std::shared_ptr<CurlTransport> transport, CurlTransport::WorkerLease w, Context ctx)
      : transport_(std::move(transport)), w_(std::move(w)), ctx_(std::move(ctx)), reg_(WatchContext(ctx_, w_.get())) {}

  // The context registration ends first, so that it no longer refers to the worker when the lease
  // goes.
  ~CurlBodyReader() override {
    reg_.Reset();
    w_->Abort();
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    Worker& w = *w_;
    // Buffered bytes are served without touching the network. Drive returning false means the
    // context ended before any data or the end of the transfer came.
    if (w.Unread() == 0 && !w.done && !w.Drive([&] { return w.Unread() > 0; })) {
      w.Abort();
      return Fail(UrlError(w.method, w.url, ctx_.Err(), true));
    }
    // Still nothing unread means the transfer is over: a failure becomes an error, and success
    // returns 0 as the end of the body.
    if (w.Unread() == 0) {
      if (w.result != CURLE_OK) {
        return Fail(UrlError(w.method, w.url, MapCurlError(ReadOutcome(w.easy, w.result, w.errbuf)), true));
      }
      return 0;
    }
    const size_t n = std::min(buf.size(), w.Unread());
    std::memcpy(buf.data(), w.data.data() + w.taken, n);
    w.taken += n;
    // Until the buffer is used up only the offset moves, which spares shifting the remaining bytes
    // on each read.
    if (w.taken == w.data.size()) {
      w.data.clear();
      w.taken = 0;
    }
    // Waiting until less than half the limit is unread avoids a pause and resume around every
    // small read. The flag is cleared first because curl_easy_pause may deliver data before it
    // returns, and a pause set then must not be overwritten.
    if (w.paused && w.Unread() < kStreamBufferLimit / 2) {
      w.paused = false;
      if (w.in_multi) curl_easy_pause(w.easy, CURLPAUSE_CONT);
    }
    return n;
  }

 private:
  // The order matters: reg_ is built from ctx_ and w_, and the transport must outlive the lease
  // that points to it.
  std::shared_ptr<CurlTransport> transport_;
  CurlTransport::WorkerLease w_;
  Context ctx_;
  DoneRegistration reg_;
};

Result<StreamResponse> CurlTransport::Stream(const Context& ctx, const Request& req) {
  if (Error e = ctx.Err()) return Fail(UrlError(req.method, req.url, e, false));
  if (auto st = CheckRequestFraming(req); !st) return Fail(UrlError(req.method, req.url, st.error(), false));
  auto lease = Acquire(ctx, req);
  if (!lease) return Fail(lease.error());
  WorkerLease w = std::move(*lease);
  if (!w->Start(req, true)) return Fail(UrlError(req.method, req.url, errors::New("cannot add transfer"), false));
  bool ready;
  {
    // This registration ends with the block, before the worker moves into the reader, which makes
    // its own.
    auto reg = WatchContext(ctx, w.get());
    ready = w->Drive([&] { return w->header_ready; });
  }
  if (!ready) {
    w->Abort();
    return Fail(UrlError(req.method, req.url, ctx.Err(), w->written));
  }
  if (Status st = Verdict(*w); !st) return Fail(st.error());
  // Filled in before the lease is moved away on the next line.
  StreamResponse resp{.status = w->status, .header = w->header, .url = w->EffectiveUrl()};
  resp.body = std::make_unique<CurlBodyReader>(shared_from_this(), std::move(w), ctx);
  return resp;
}

}  // namespace corvanesync::http::detail
