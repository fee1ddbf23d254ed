#include "tunnel/dialer.h"

namespace corvanesync::tunnel {

namespace {

class dialer final : public Dialer {
 public:
  dialer(std::shared_ptr<http::Transport> client, std::shared_ptr<Upgrader> upgrader, std::string method,
         std::string url)
      : client_(std::move(client)), upgrader_(std::move(upgrader)), method_(std::move(method)), url_(std::move(url)) {}

  Result<Dialed> Dial(const RequestDecorator& decorator, std::span<const std::string> protocols) override {
    if (method_.empty()) return Fail(errors::New("error creating request: empty method"));
    http::Request req{.method = method_, .url = url_};
    if (decorator) decorator(req);
    return negotiate(req, protocols);
  }

 private:
  Result<Dialed> negotiate(http::Request& req, std::span<const std::string> protocols) {
    for (const std::string& protocol : protocols) req.header.Add("X-Stream-Protocol-Version", protocol);
    // The upgrade transport bounds the exchange itself.
    http::StreamResponse answer = CS_TRY_WRAP(client_->Stream(Background(), req), "error sending request");
    auto conn = upgrader_->NewConnection(answer);
    answer.body.reset();
    if (!conn) return Fail(conn.error());
    return Dialed{.conn = std::move(*conn), .protocol = answer.header.Get("X-Stream-Protocol-Version")};
  }

  const std::shared_ptr<http::Transport> client_;
  const std::shared_ptr<Upgrader> upgrader_;
  const std::string method_;
  const std::string url_;
};

}  // namespace

std::unique_ptr<Dialer> NewDialer(std::shared_ptr<http::Transport> client, std::shared_ptr<Upgrader> upgrader,
                                  std::string method, std::string url) {
  return std::make_unique<dialer>(std::move(client), std::move(upgrader), std::move(method), std::move(url));
}

}  // namespace corvanesync::tunnel
