/*
 * Lets the agency cache talk through the version-1 driver: Discover asks the getter for a
 * connection on each call and wraps it, and Execute turns one call into a driver request and its
 * reply.
 */
#include "cluster/agency/cache/driver_adapter.h"

#include "driver/v1/context.h"

namespace corvanesync::agency::cache {

Result<std::shared_ptr<conn::Connection>> DriverV1DiscoveryAdapter::Discover(const Context& ctx) {
  auto connection = CS_TRY_WRAP(getter_(ctx), "failed to get client");
  return std::shared_ptr<conn::Connection>(std::make_shared<driverV1AgencyAdapter>(std::move(connection)));
}

std::shared_ptr<DriverV1DiscoveryAdapter> NewDriverV1DiscoveryAdapter(DriverV1ClientGetter getter) {
  return std::make_shared<DriverV1DiscoveryAdapter>(std::move(getter));
}

Result<conn::Reply> driverV1AgencyAdapter::Execute(const Context& ctx, std::string_view method,
                                                   std::string_view endpoint, std::optional<std::string> body) {
  auto req = CS_TRY_WRAP(connection_->NewRequest(method, endpoint), "NewRequest failed)");
  if (body) {
    // The request is given a view of `body`, which lives until this function returns and so
    // outlasts Do.
    const auto* bytes = reinterpret_cast<const uint8_t*>(body->data());
    CS_CHECK_WRAP(req->SetBody(driver::BodyValue::OfBytes({bytes, body->size()})), "SetBody failed");
  }
  // Do fills this through the context, so it is moved into the reply only afterwards.
  std::string raw;
  auto resp = CS_TRY_WRAP(connection_->Do(driver::WithRawResponse(ctx, &raw), *req), "Do failed");
  return conn::Reply{.Body = nctx::NewStringReader(std::move(raw)), .StatusCode = resp->StatusCode()};
}

}  // namespace corvanesync::agency::cache
