#include "cluster/agency/cache/driver_adapter.h"

#include "driver/v1/context.h"

namespace corvanesync::agency::cache {

Result<std::shared_ptr<conn::Connection>> DriverV1DiscoveryAdapter::Discover(const Context& ctx) {
  auto connection = getter_(ctx);
  if (!connection) return Fail(errors::Wrap(connection.error(), "failed to get client"));
  return std::shared_ptr<conn::Connection>(std::make_shared<driverV1AgencyAdapter>(std::move(*connection)));
}

std::shared_ptr<DriverV1DiscoveryAdapter> NewDriverV1DiscoveryAdapter(DriverV1ClientGetter getter) {
  return std::make_shared<DriverV1DiscoveryAdapter>(std::move(getter));
}

Result<conn::Reply> driverV1AgencyAdapter::Execute(const Context& ctx, std::string_view method,
                                                   std::string_view endpoint, std::optional<std::string> body) {
  auto req = connection_->NewRequest(method, endpoint);
  if (!req) return Fail(errors::Wrap(req.error(), "NewRequest failed)"));
  if (body) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(body->data());
    if (auto st = (*req)->SetBody(driver::BodyValue::OfBytes({bytes, body->size()})); !st) {
      return Fail(errors::Wrap(st.error(), "SetBody failed"));
    }
  }
  std::string raw;
  auto resp = connection_->Do(driver::WithRawResponse(ctx, &raw), **req);
  if (!resp) return Fail(errors::Wrap(resp.error(), "Do failed"));
  return conn::Reply{.Body = nctx::NewStringReader(std::move(raw)), .StatusCode = (*resp)->StatusCode()};
}

}  // namespace corvanesync::agency::cache
