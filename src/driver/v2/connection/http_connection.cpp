/*
 * Turns driver calls into HTTP exchanges with a coordinator and decodes the replies. NewRequest
 * asks the endpoint selector for a coordinator and builds a Request, Stream adds headers,
 * authentication and the encoded body and sends it, and Do runs Stream, checks the status and
 * decodes the reply. The selector and the authentication can be replaced while the connection is
 * in use, under one mutex; the transport and the content type are fixed at construction. A request
 * keeps the endpoint chosen when it was built, so SetEndpoint affects only requests built after
 * it.
 */
#include <algorithm>
#include <array>
#include <mutex>

#include <boost/url/parse.hpp>

#include "driver/v2/connection/connection.h"
#include "driver/v2/shared/errors.h"

namespace corvanesync::connection {

namespace {

// Drains what is left of a reply body so the transport can reuse the
// connection; a failing read ends the draining and is of no interest.
void DrainAndClose(std::unique_ptr<http::BodyReader> body) {
  // The body is owned here, so its reader is destroyed on return, whether the loop met the end or
  // an error.
  if (!body) return;
  std::array<char, 1024> buf{};
  for (;;) {
    const Result<size_t> n = body->Read(buf);
    if (!n || *n == 0) break;
  }
}

class httpConnection final : public Connection {
 public:
  httpConnection(std::shared_ptr<http::Transport> transport, std::shared_ptr<const Endpoint> endpoint,
                 std::shared_ptr<const Authentication> authentication, std::string contentType)
      : transport_(std::move(transport)),
        endpoint_(std::move(endpoint)),
        authentication_(std::move(authentication)),
        contentType_(std::move(contentType)) {}

  // Tries the reply's own type first, then the connection's configured type, then JSON, so a
  // missing or unknown content type still yields a codec.
  const connection::Decoder& Decoder(std::string_view contentType) const override {
    if (const connection::Decoder* d = DecoderFor(contentType)) return *d;
    if (const connection::Decoder* d = DecoderFor(contentType_)) return *d;
    return jsonDecoder();
  }

  Result<Response> Do(const Context& ctx, Request& request, const Output& output,
                      const std::vector<int>& allowed) override {
    StreamReply reply = CS_TRY(Stream(ctx, request));
    // The guard drains on every way out of Do, error returns included. It holds a reference into
    // reply, so it must be declared after reply to be destroyed before it.
    struct Drain {
      std::unique_ptr<http::BodyReader>& body;
      ~Drain() { DrainAndClose(std::move(body)); }
    } drain{reply.body};
    const Response& response = reply.response;
    const connection::Decoder& codec = Decoder(response.Content());
    // An empty list accepts every status. With {200, 201}, a 404 takes this branch and the output
    // is not touched.
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), response.Code()) == allowed.end()) {
      shared::Response envelope;
      // A body that is no error envelope still gives the status as code.
      (void)codec.Decode(*reply.body, envelope);
      return Fail(shared::AsError(envelope.AsCorvaneErrorWithCode(response.Code())));
    }
    // Without an output the body is left to the guard. End of stream is accepted, so a permitted
    // status with an empty body does not become a failure.
    if (output.present()) {
      if (Status st = codec.Decode(*reply.body, output);
          !st && !errors::IsSentinel(st.error(), errors::EndOfStream())) {
        return Fail(errors::WithStack(st.error()));
      }
    }
    return response;
  }

  // Hands out a shared pointer copied under the lock: the caller can use the object after the lock
  // is released, even if SetAuthentication replaces it meanwhile.
  std::shared_ptr<const Authentication> GetAuthentication() const override {
    std::lock_guard lock(mu_);
    return authentication_;
  }

  std::shared_ptr<const Endpoint> GetEndpoint() const override {
    std::lock_guard lock(mu_);
    return endpoint_;
  }

  Result<Request> NewRequest(std::string_view method, const std::vector<std::string>& parts) const override {
    return NewRequestWithEndpoint("", method, parts);
  }

  Result<Request> NewRequestWithEndpoint(std::string_view endpoint, std::string_view method,
                                         const std::vector<std::string>& parts) const override {
    const std::string path = JoinPath(parts);
    const std::shared_ptr<const Endpoint> selector = GetEndpoint();
    // A null selector is turned into a failed Result, so one check below covers both a missing
    // selector and a failed choice.
    Result<std::string> chosen = selector ? selector->Get(endpoint, method, path)
                                          : Result<std::string>(Fail(errors::New("no endpoint selector")));
    if (!chosen) return Fail(errors::Newf("Unable to resolve endpoint for {}", endpoint));
    const auto url = boost::urls::parse_absolute_uri(*chosen);
    if (!url) return Fail(errors::Newf("parse \"{}\": {}", *chosen, url.error().message()));
    std::string origin = std::string(url->scheme()) + "://" + std::string(url->encoded_authority());
    std::string base(url->encoded_path());
    std::string joined = JoinPath({base.empty() ? "/" : base, path});
    return Request(std::string(method), std::move(origin), std::move(joined), std::move(*chosen));
  }

  Status SetAuthentication(std::shared_ptr<const Authentication> authentication) override {
    std::lock_guard lock(mu_);
    authentication_ = std::move(authentication);
    return Ok();
  }

  Status SetEndpoint(std::shared_ptr<const Endpoint> endpoint) override {
    std::lock_guard lock(mu_);
    endpoint_ = std::move(endpoint);
    return Ok();
  }

  Result<StreamReply> Stream(const Context& ctx, Request& request) override {
    for (const char* key : {"content-type", "Accept"}) {
      if (const auto v = request.GetHeader(key); !v || v->empty()) request.AddHeader(key, contentType_);
    }
    // Runs before the URL and headers are copied into the outgoing request below, since whatever
    // the modifier changes later would not be sent.
    if (const std::shared_ptr<const Authentication> auth = GetAuthentication()) {
      CS_CHECK(auth->RequestModifier(request));
    }
    http::Request out{.method = request.Method(), .url = request.URL()};
    if (request.Body()) out.body = CS_TRY(Decoder(contentType_).Encode(*request.Body()));
    // Names are made canonical only here: the "content-type" entry set above goes out as
    // "Content-Type".
    for (const auto& [key, value] : request.Headers()) out.header.Add(CanonicalHeaderKey(key), value);
    http::StreamResponse reply = CS_TRY(transport_->Stream(ctx, out));
    return StreamReply{Response(reply.status, std::move(reply.header), request.Endpoint()), std::move(reply.body)};
  }

 private:
  const std::shared_ptr<http::Transport> transport_;
  mutable std::mutex mu_;  // guards endpoint_ and authentication_
  std::shared_ptr<const Endpoint> endpoint_;
  std::shared_ptr<const Authentication> authentication_;
  const std::string contentType_;
};

}  // namespace

Result<std::shared_ptr<Connection>> NewHttpConnection(HttpConfiguration config) {
  std::shared_ptr<http::Transport> transport = std::move(config.Transport);
  if (!transport) transport = CS_TRY(http::NewTransport({.max_idle_connections = 100}));
  return std::shared_ptr<Connection>(std::make_shared<httpConnection>(std::move(transport), std::move(config.Endpoint),
                                                                      std::move(config.Authentication),
                                                                      std::move(config.ContentType)));
}

bool IsCodeError(const Error& err, int code) {
  // The cast gives null for a missing payload or one of another type, so such an error does not
  // match instead of being dereferenced.
  return shared::checkCause(err, [code](const Error& e) {
    const auto* c = dynamic_cast<const shared::CorvaneError*>(e.Payload());
    return c != nullptr && c->Code == code;
  });
}

}  // namespace corvanesync::connection
