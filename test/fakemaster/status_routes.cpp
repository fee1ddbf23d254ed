/*
 * Builds the handlers of both status routes from one lambda, which binds each route to the list it
 * appends to. The getters hand the tests copies of these lists, taken under the same mutex.
 */
#include "fakemaster/status_routes.h"

#include "fakemaster/route.h"
#include "syncapi/peer_api.h"
#include "syncapi/server/respond.h"

namespace corvanesync::fakemaster {

using httpserver::Params;
using httpserver::Request;
using httpserver::ResponseWriter;

void StatusRoutes::Register(httpserver::Router& router) {
  auto recordInto = [this](std::vector<syncapi::SynchronizationShardStatusRequestEntry>& entries) {
    // The handler keeps a reference to a member, so this object must stay in place for as long as
    // the router serves.
    return [this, &entries](const Request& r, ResponseWriter& w, const Params&) {
      syncapi::SynchronizationShardStatusRequest in;
      if (Status st = server::parseBody(r, in); !st) return server::handleError(w, st.error());
      std::lock_guard lock(mu_);
      // A report without entries adds nothing and still gets 200.
      for (auto& e : in.Entries.value_or(syncapi::ShardStatusEntries{})) entries.push_back(std::move(e));
      (void)server::sendJSON(w, 200);
    };
  };
  AuthorizedRoute(router, "PUT", "/_api/sync/multiple/status", authorized_, recordInto(incoming_));
  AuthorizedRoute(router, "PUT", "/_api/sync/multiple/outgoing/status", authorized_, recordInto(outgoing_));
}

std::vector<syncapi::SynchronizationShardStatusRequestEntry> StatusRoutes::Incoming() const {
  std::lock_guard lock(mu_);
  return incoming_;
}

std::vector<syncapi::SynchronizationShardStatusRequestEntry> StatusRoutes::Outgoing() const {
  std::lock_guard lock(mu_);
  return outgoing_;
}

}  // namespace corvanesync::fakemaster
