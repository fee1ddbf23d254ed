/*
 * Supplies what a transport gets without writing it itself: streaming and batches built on Do, and
 * a refusal of raw connections. Stream reads the whole answer first and then serves it from memory
 * through a string reader, while DoAll sends its requests in order and reports each one before the
 * next starts.
 */
#include "http/client/transport.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace corvanesync::http {

namespace {

class StringBodyReader final : public BodyReader {
 public:
  explicit StringBodyReader(std::string body) : body_(std::move(body)) {}
  Result<size_t> Read(std::span<char> buf) override {
    // pos_ never passes the size, so the subtraction cannot wrap. A 5-byte body read with a 4-byte
    // buffer gives 4, 1, then 0, which is the end.
    size_t n = std::min(buf.size(), body_.size() - pos_);
    std::memcpy(buf.data(), body_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string body_;
  size_t pos_ = 0;
};

}  // namespace

Result<std::string> ReadAll(BodyReader& body) {
  std::string out;
  std::array<char, 16 * 1024> buf{};
  for (;;) {
    // A read error leaves here at once and drops what was gathered so far.
    const size_t n = CS_TRY(body.Read(buf));
    if (n == 0) return out;
    out.append(buf.data(), n);
  }
}

std::unique_ptr<BodyReader> NewStringBodyReader(std::string text) {
  return std::make_unique<StringBodyReader>(std::move(text));
}

Result<StreamResponse> Transport::Stream(const Context& ctx, const Request& req) {
  Response resp = CS_TRY(Do(ctx, req));
  return StreamResponse{.status = resp.status,
                        .header = std::move(resp.header),
                        .url = std::move(resp.url),
                        .body = NewStringBodyReader(std::move(resp.body))};
}

void Transport::DoAll(const Context& ctx, std::span<const Request* const> reqs, std::optional<MonoTime> deadline,
                      const EndedFn& ended) {
  // Each request after the first is sent only after the one before ended:
  // a timer is cheap beside that.
  const ScopedContext bounded(deadline ? WithTimeoutOn(ctx, *deadline - std::chrono::steady_clock::now(), RealClock())
                                       : WithCancel(ctx));
  std::optional<MonoTime> limit;
  for (size_t i = 0; i < reqs.size(); ++i) {
    const Request& req = *reqs[i];
    // The limit is checked only between requests, so it does not cut off one already running; the
    // deadline does, through the bounded context. Requests past the limit are not sent but are
    // still reported, so `ended` gets every index.
    Result<Response> answer = limit && std::chrono::steady_clock::now() >= *limit
                                  ? Result<Response>(Fail(errors::Url(req.method, req.url, errors::ContextCanceled())))
                                  : Do(bounded.ctx(), req);
    // The limit can only move earlier: a later time returned by a later call is ignored.
    if (auto until = ended(i, std::move(answer)); until && (!limit || *until < *limit)) limit = until;
  }
}

Result<std::unique_ptr<Conn>> Transport::DialRaw(const Context&, std::string_view url) {
  return Fail(errors::Newf("raw connections to {} are not supported by this transport", url));
}

}  // namespace corvanesync::http
