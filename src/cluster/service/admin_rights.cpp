/*
 * Checks a login by asking the database with that login's own credentials, and remembers successes
 * for basicAuthCacheTTL. VerifyAdminRights looks in users_ first, calls doVerifyAdminRights on a
 * miss and stamps the entry only when that succeeds, so a refused login is asked again each time.
 * mu_ guards users_, and cleanupBasicAuthCache drops the expired entries that a lookup merely
 * ignores.
 */
#include "cluster/service/admin_rights.h"

#include <mutex>

#include "cluster/access/digest.h"
#include "driver/v1/context.h"
#include "driver/v1/http/connection.h"

namespace corvanesync::cluster {
namespace {

// Logging comes first because err is then moved into the returned error.
Error DebugFailure(const logging::Logger& log, Error err, std::string_view message) {
  log.Debug().Err(err).Msg(message);
  return errors::WithStack(std::move(err));
}

}  // namespace

basicAuth::basicAuth(std::shared_ptr<access::Client> coordinators, std::shared_ptr<http::Transport> transport,
                     logging::Logger log, Clock& clock)
    : coordinators_(std::move(coordinators)), transport_(std::move(transport)), log_(std::move(log)), clock_(clock) {}

Status basicAuth::VerifyAdminRights(std::string_view userName, std::string_view password) {
  std::string credentials(userName);
  credentials.push_back(':');
  credentials.append(password);
  const std::string key = CS_TRY(access::Sha1Hex(credentials));
  {
    // The shared lock ends with this block, so no lock is held during the remote check. Two first
    // logins at the same moment may therefore both ask the database.
    std::shared_lock lock(mu_);
    const auto it = users_.find(key);
    if (it != users_.end() && clock_.Monotonic() - it->second < basicAuthCacheTTL) return Ok();
  }
  CS_CHECK(doVerifyAdminRights(userName, password));
  std::unique_lock lock(mu_);
  // The period runs from the last successful check; a cache hit does not extend it.
  users_[key] = clock_.Monotonic();
  return Ok();
}

void basicAuth::cleanupBasicAuthCache() {
  std::unique_lock lock(mu_);
  const MonoTime now = clock_.Monotonic();
  // The >= mirrors the < of the lookup: an entry exactly basicAuthCacheTTL old counts as expired
  // in both.
  std::erase_if(users_, [&](const auto& entry) { return now - entry.second >= basicAuthCacheTTL; });
}

size_t basicAuth::cachedLoginsForTest() const {
  std::shared_lock lock(mu_);
  return users_.size();
}

Status basicAuth::doVerifyAdminRights(std::string_view userName, std::string_view password) const {
  const logging::Logger log = log_.With().Str("user", userName).Build();
  const Context& ctx = Background();
  const std::vector<std::string> endpoints = coordinators_->ClientV2()->Connection()->GetEndpoint()->List();
  auto conn = CS_TRY(driver::http::NewConnection({.Endpoints = endpoints, .Transport = transport_}));
  auto c =
      driver::NewClient({.Connection = std::move(conn),
                         .Authentication = driver::BasicAuthentication(std::string(userName), std::string(password))});
  if (!c) return Fail(DebugFailure(log, c.error(), "failed to create CorvaneDB client"));
  auto db = (*c)->Database(ctx, "_system");
  if (!db) return Fail(DebugFailure(log, db.error(), "failed to open _system database"));
  auto user = (*c)->User(ctx, std::string(userName));
  if (!user) return Fail(DebugFailure(log, user.error(), "failed to open user"));
  auto grant = (*user)->GetDatabaseAccess(driver::WithConfigured(ctx), db->get());
  if (!grant) return Fail(DebugFailure(log, grant.error(), "failed to get database access"));
  // Only a read-write grant on _system passes; a lesser one is an error that names both grants.
  if (*grant != driver::GrantReadWrite) {
    return Fail(errors::Newf("Invalid grant. Got '{}', needed '{}'", *grant, driver::GrantReadWrite));
  }
  return Ok();
}

}  // namespace corvanesync::cluster
