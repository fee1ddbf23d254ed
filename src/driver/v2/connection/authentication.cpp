/*
 * Puts credentials on requests and renews them when the server answers 401. Basic authentication
 * is built on the fixed-header form, with the encoded user and password as the value. The wrapper
 * forwards its calls to the connection it holds, but Do and Stream also look at the status of the
 * reply: on a 401 they go through Reauthenticate, which swaps the authentication of the held
 * connection, and then send the same request once more.
 */
#include "driver/v2/connection/authentication.h"

#include "http/client/basic_auth.h"

namespace corvanesync::connection {

namespace {

// Both fields are constant after construction, so requests running in parallel can share one
// object without a lock.
class headerAuth final : public Authentication {
 public:
  headerAuth(std::string key, std::string value) : key_(std::move(key)), value_(std::move(value)) {}
  Status RequestModifier(Request& request) const override {
    request.AddHeader(key_, value_);
    return Ok();
  }

 private:
  const std::string key_;
  const std::string value_;
};

class wrapAuthentication final : public Connection {
 public:
  wrapAuthentication(AuthenticationGetter getter, std::shared_ptr<Connection> conn)
      : getter_(std::move(getter)), conn_(std::move(conn)) {}

  const connection::Decoder& Decoder(std::string_view contentType) const override {
    return conn_->Decoder(contentType);
  }

  // Only a 401 that the wrapped Do accepts (no allowed codes, or 401 among
  // them) renews; the repeat is answered whatever its status.
  Result<Response> Do(const Context& ctx, Request& request, const Output& output,
                      const std::vector<int>& allowed) override {
    Result<Response> first = conn_->Do(ctx, request, output, allowed);
    // The failure test comes first because a failed result has no response whose code could be
    // read.
    if (!first || first->Code() != 401) return first;
    CS_CHECK(Reauthenticate(ctx));
    return conn_->Do(ctx, request, output, allowed);
  }

  std::shared_ptr<const Authentication> GetAuthentication() const override { return conn_->GetAuthentication(); }
  std::shared_ptr<const Endpoint> GetEndpoint() const override { return conn_->GetEndpoint(); }

  Result<Request> NewRequest(std::string_view method, const std::vector<std::string>& parts) const override {
    return conn_->NewRequest(method, parts);
  }

  Result<Request> NewRequestWithEndpoint(std::string_view endpoint, std::string_view method,
                                         const std::vector<std::string>& parts) const override {
    return conn_->NewRequestWithEndpoint(endpoint, method, parts);
  }

  // The credentials come from the getter alone. Reauthenticate sets them on conn_ directly, so
  // this refusal does not stop a renewal.
  Status SetAuthentication(std::shared_ptr<const Authentication>) override {
    return Fail(errors::New("Unable to override authentication when it wrapped by Authentication wrapper"));
  }

  Status SetEndpoint(std::shared_ptr<const Endpoint> endpoint) override {
    return conn_->SetEndpoint(std::move(endpoint));
  }

  Result<StreamReply> Stream(const Context& ctx, Request& request) override {
    StreamReply first = CS_TRY(conn_->Stream(ctx, request));
    // Stream takes no list of allowed codes, so each 401 it receives leads to a renewal.
    if (first.response.Code() != 401) return first;
    first.body.reset();  // the rejected reply is closed before renewing
    CS_CHECK(Reauthenticate(ctx));
    return conn_->Stream(ctx, request);
  }

 private:
  // With the lock held throughout: no authentication, the getter, the new
  // one. A failing getter leaves the connection without authentication
  // until a later renewal succeeds.
  Status Reauthenticate(const Context& ctx) {
    std::lock_guard lock(mu_);
    // Cleared first, so that requests the getter sends do not carry the credentials just rejected.
    CS_CHECK(conn_->SetAuthentication(nullptr));
    // The getter receives conn_, not this wrapper. A 401 on its own login then comes back to it as
    // a reply; through the wrapper it would enter Reauthenticate again and lock mu_ a second time
    // on the same thread.
    std::shared_ptr<const Authentication> fresh = CS_TRY(getter_(ctx, *conn_));
    CS_CHECK(conn_->SetAuthentication(std::move(fresh)));
    return Ok();
  }

  const AuthenticationGetter getter_;
  const std::shared_ptr<Connection> conn_;
  std::mutex mu_;  // serialises renewals
};

}  // namespace

std::shared_ptr<const Authentication> NewHeaderAuth(std::string key, std::string value) {
  return std::make_shared<headerAuth>(std::move(key), std::move(value));
}

std::shared_ptr<const Authentication> NewBasicAuth(std::string_view user, std::string_view password) {
  return NewHeaderAuth("Authorization", http::BasicAuthorization(user, password));
}

std::shared_ptr<Connection> NewAuthenticationWrapper(AuthenticationGetter getter, std::shared_ptr<Connection> conn) {
  return std::make_shared<wrapAuthentication>(std::move(getter), std::move(conn));
}

}  // namespace corvanesync::connection
