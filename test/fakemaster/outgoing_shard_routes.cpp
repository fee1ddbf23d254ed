/*
 * Answers the announcing POST and the cancelling DELETE on one shared path and keeps the resulting
 * set of shards for the tests. Both handlers first pass through one gate that records the request
 * and, while a refusal is set, answers it. The gate and the change to the set lock the mutex
 * separately, so a test may see a request recorded before the shard set follows.
 */
#include "fakemaster/outgoing_shard_routes.h"

#include "fakemaster/route.h"
#include "syncapi/handshake.h"
#include "syncapi/server/respond.h"

namespace corvanesync::fakemaster {

using httpserver::Params;
using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

constexpr const char* kOutgoingShardPath = "/_api/sync/outgoing/:id/database/:db/collection/:col/shard/:shardIndex";

// AddShard must be given this same form, such as "7/db1/col1/0", or a later DELETE will not find
// the shard.
std::string OutgoingShardName(const Params& p) {
  return p.Get("id") + "/" + p.Get("db") + "/" + p.Get("col") + "/" + p.Get("shardIndex");
}

}  // namespace

void OutgoingShardRoutes::Register(httpserver::Router& router) {
  // Records the request; true when the test wants it refused (and it was).
  auto refused = [this](std::string request, ResponseWriter& w) {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(request));
    if (refuseTimes_ == 0) return false;
    // A negative count such as kForever stays as it is and refuses without end, while a count of 2
    // refuses two requests and lets the third through.
    if (refuseTimes_ > 0) --refuseTimes_;
    server::writeError(w, refuseCode_, "refused by the test");
    return true;
  };
  AuthorizedRoute(router, "POST", kOutgoingShardPath, authorized_,
                  [this, refused](const Request& r, ResponseWriter& w, const Params& p) {
                    syncapi::OutgoingSynchronizeShardRequest in;
                    // A body that cannot be parsed is answered before the gate, so it is neither
                    // recorded nor counted as a refusal.
                    if (Status st = server::parseBody(r, in); !st) return server::handleError(w, st.error());
                    const std::string shard = OutgoingShardName(p);
                    if (refused("POST " + shard + " " + in.Channels.Control + " " + in.Channels.Data, w)) return;
                    std::lock_guard lock(mu_);
                    shards_.insert(shard);
                    (void)server::sendJSON(w, 200);
                  });
  AuthorizedRoute(router, "DELETE", kOutgoingShardPath, authorized_,
                  [this, refused](const Request&, ResponseWriter& w, const Params& p) {
                    const std::string shard = OutgoingShardName(p);
                    if (refused("DELETE " + shard, w)) return;
                    std::lock_guard lock(mu_);
                    if (shards_.erase(shard) == 0) return server::writeError(w, 404, "shard is not synchronized");
                    (void)server::sendJSON(w, 200);
                  });
}

void OutgoingShardRoutes::Refuse(int code, int times) {
  std::lock_guard lock(mu_);
  refuseCode_ = code;
  refuseTimes_ = times;
}
void OutgoingShardRoutes::AddShard(const std::string& shard) {
  std::lock_guard lock(mu_);
  shards_.insert(shard);
}
std::vector<std::string> OutgoingShardRoutes::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}
std::set<std::string> OutgoingShardRoutes::Shards() const {
  std::lock_guard lock(mu_);
  return shards_;
}

}  // namespace corvanesync::fakemaster
