/*
 * Creates, renews, expires and looks up worker registrations in an in-memory map. Register stores
 * the affinity normalised, and extendWorkerExpiration later matches against that same form, either
 * moving expiresAt forward or clearing it. A lapsed entry stays in the map, where
 * FirstExpiredWorker can report it, until it is erased. Expiries are compared with
 * clock.Monotonic(), so a registry needs the same clock on each call.
 */
#include "master/worker_registration.h"

#include <array>
#include <charconv>
#include <limits>

#include <boost/url/parse.hpp>

#include "base/utils/random_text.h"
#include "syncapi/endpoint.h"
#include "syncapi/errors.h"

namespace corvanesync::syncmaster {

namespace {

constexpr size_t workerIDLength = 20;

// The stored form of an affinity: empty stays empty.
Result<std::string> normalizeAffinity(const std::string& affinity) {
  if (affinity.empty()) return std::string();
  return syncapi::ParseEndpoint(affinity, /*fixScheme=*/true);
}

// Eight random bytes as a little-endian signed number, made non-negative
// by negation (the most negative number stays as it is).
Result<int64_t> randomServerID() {
  std::array<unsigned char, 8> raw{};
  CS_CHECK(utils::RandomBytes(raw));
  uint64_t bits = 0;
  // Each byte is widened before the shift, since shifting a plain int by up to 56 bits would be
  // undefined.
  for (size_t i = 0; i < raw.size(); ++i) bits |= uint64_t{raw[i]} << (8 * i);
  // Negating the unsigned bits is well defined for each pattern, whereas negating the lowest
  // int64_t would overflow. The bits of -5, for example, become 5.
  if (static_cast<int64_t>(bits) < 0) bits = ~bits + 1;
  return static_cast<int64_t>(bits);
}

}  // namespace

int64_t WorkerRegistration::GetServerID() const {
  std::string_view digits = ServerID;
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  // This must come before from_chars, which would read "12abc" as 12. Only one sign was stripped,
  // so "+-5" still holds a '-' here and gives 0.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  uint64_t magnitude = 0;
  // With only digits left, the sole possible failure is a number beyond 64 bits. The largest
  // magnitude then makes the clamps below pick the limit.
  if (std::from_chars(digits.data(), digits.data() + digits.size(), magnitude).ec != std::errc()) {
    magnitude = std::numeric_limits<uint64_t>::max();
  }
  constexpr uint64_t largest = std::numeric_limits<int64_t>::max();
  if (!negative) return magnitude > largest ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(magnitude);
  // The text "-9223372036854775808" also lands here, its magnitude being one above largest, and
  // gets exactly the minimum. The negation below therefore cannot overflow.
  if (magnitude > largest) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(magnitude);
}

bool WorkerRegistration::IsValid() const { return !ID.empty() && !Endpoint.empty() && !ServerID.empty(); }

// The comparison is strict, so a registration still holds at the very instant of its expiry.
bool WorkerRegistration::IsExpired(const Clock& clock) const { return !expiresAt || clock.Monotonic() > *expiresAt; }

bool WorkerRegistration::IsSameHost(std::string_view hostName, std::string_view hostID) const {
  // Without the empty check, an unknown host ID would match a registration that has none.
  // Differing IDs do not settle the matter; the host names are compared next.
  if (!hostID.empty() && hostID == HostID) return true;
  auto parsed = boost::urls::parse_uri_reference(Endpoint);
  if (!parsed) return false;
  // host_address drops the brackets of an IPv6 address and the port.
  return parsed->host_address() == hostName;
}

syncapi::WorkerRegistration WorkerRegistration::AsClientWorkerRegistration(const Clock& clock) const {
  json::Time expires;
  // Carries the remaining monotonic time over to the wall clock: with 40 s left at 12:00:00, the
  // worker is told 12:00:40. A lapsed expiry gives a time in the past.
  if (expiresAt) expires = json::Time::FromWall(clock.Now() + (*expiresAt - clock.Monotonic()));
  return {.ID = ID,
          .Endpoint = Endpoint,
          .ExpiresAt = expires,
          .ServerID = GetServerID(),
          .HostID = HostID,
          .DBServerAffinity = DBServerAffinity};
}

Result<std::shared_ptr<syncapi::API>> WorkerRegistration::CreateWorkerClient(const std::string& caCertificate) const {
  syncapi::TLSAuthentication trust;
  trust.CACertificate = caCertificate;
  const syncapi::TLSConfig tls{.TLSAuth = std::move(trust)};
  return syncapi::NewCorvaneSyncClient(syncapi::Endpoint{Endpoint}, /*useFixedEndpoints=*/false, /*internal=*/true,
                                       &tls, {.BearerToken = Token}, HostID);
}

std::string WorkerRegistry::FirstExpiredWorker(const Clock& clock) const {
  // The map is ordered by ID, so the lowest matching ID is returned, not the one that expired
  // first.
  for (const auto& [id, w] : Workers) {
    if (w.IsExpired(clock) && w.IsValid()) return id;
  }
  return "";
}

WorkerRegistry WorkerRegistry::Clone() const {
  WorkerRegistry out{.StructureVersion = std::string(workerRegistryStructureVersion), .Workers = {}};
  for (const auto& [id, w] : Workers) {
    if (w.IsValid()) out.Workers.emplace(id, w);
  }
  return out;
}

Result<std::shared_ptr<syncapi::API>> WorkerRegistry::CreateWorkerClient(const std::string& id,
                                                                         const std::string& caCertificate) const {
  auto it = Workers.find(id);
  if (it == Workers.end()) return Fail(syncapi::NotFoundError());
  return it->second.CreateWorkerClient(caCertificate);
}

Result<WorkerRegistration> WorkerRegistry::Register(const std::string& endpoint, const std::string& token,
                                                    const std::string& hostID, const std::string& dbServerAffinity,
                                                    const Clock& clock) {
  // Both steps that can fail run before the map is touched, so an error leaves no partial entry.
  std::string affinity = CS_TRY_WRAP(normalizeAffinity(dbServerAffinity), "failed to parse DB server endpoint");
  const int64_t serverID = CS_TRY_WRAP(randomServerID(), "can not create server ID");
  WorkerRegistration w{.ID = utils::RandomAlphanumeric(workerIDLength),
                       .Endpoint = endpoint,
                       .Token = token,
                       .expiresAt = clock.Monotonic() + workerRegistrationTTL,
                       .ServerIDDeprecated = serverID,
                       .ServerID = std::to_string(serverID),
                       .HostID = hostID,
                       .DBServerAffinity = std::move(affinity)};
  Workers[w.ID] = w;
  return w;
}

bool WorkerRegistry::Unregister(const std::string& id) { return Workers.erase(id) > 0; }

ExtendResult WorkerRegistry::extendWorkerExpiration(const std::string& endpoint, const std::string& token,
                                                    const std::string& hostID, const std::string& dbServerAffinity,
                                                    const Clock& clock) {
  // Registrations hold the normalised affinity, so a worker that spells its
  // DB server differently (a "tcp://" scheme, a path) must still find its
  // own registration; an affinity that does not parse matches none.
  auto normalized = normalizeAffinity(dbServerAffinity);
  const std::string affinity = normalized ? *normalized : dbServerAffinity;
  ExtendResult result;
  for (auto& [id, w] : Workers) {
    if (w.Endpoint != endpoint) continue;
    if (w.Token == token && w.HostID == hostID && w.DBServerAffinity == affinity) {
      w.expiresAt = clock.Monotonic() + workerRegistrationTTL;
      result.extended = true;
      // When several registrations match, each is extended but the one with the highest ID is
      // returned.
      result.registration = w;
    } else if (w.expiresAt) {
      // Clearing the expiry instead of erasing keeps the entry visible to FirstExpiredWorker, and
      // the check above then skips it at the next renewal. An entry whose time merely ran out
      // still has a value, so it is listed once too.
      w.expiresAt.reset();
      result.expiredWorkers.push_back(id);
    }
  }
  return result;
}

}  // namespace corvanesync::syncmaster
