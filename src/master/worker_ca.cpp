#include "master/worker_ca.h"

#include <mutex>

#include "base/retry/retry.h"
#include "cluster/access/agency_notify.h"
#include "cluster/access/status_tracker.h"
#include "driver/v1/agency/agency.h"
#include "json/codec.h"
#include "master/agency_keys.h"
#include "master/metrics.h"
#include "syncapi/errors.h"

namespace corvanesync::syncmaster {

namespace {

constexpr std::string_view kMasked = "<masked>";

Result<WorkerCA> createWorkerCA() {
  auto pem = CS_TRY_WRAP(
      certificates::CreateCertificate({.ValidFor = std::chrono::duration_cast<std::chrono::seconds>(caValidFor),
                                       .IsCA = true,
                                       .ECDSACurve = "P521"}),
      "CreateCertificate failed");
  return WorkerCA{.StructureVersion = std::string(workerCAStructureVersion),
                  .Certificate = std::move(pem.Certificate),
                  .Key = std::move(pem.Key)};
}

void countCALoad(std::string_view result, std::string_view kind) {
  workerCACounters->WithLabelValues("load", result, kind).Inc();
}

}  // namespace

std::string WorkerCA::AsMaskedString() const {
  WorkerCA shown = *this;
  if (!shown.Key.empty()) shown.Key = kMasked;
  if (shown.Certificate.find("PRIVATE KEY") != std::string::npos) shown.Certificate = kMasked;
  auto text = json::Marshal(shown);
  return text ? *text : "<failed to Marshal: " + text.error().Message() + ">";
}

WorkerCAService::WorkerCAService(Duration workerCertValidFor, logging::Logger caLog,
                                 access::AgencyController& agencyController, Clock& clock)
    : workerCertValidFor_(workerCertValidFor),
      caLog_(std::move(caLog)),
      agencyController_(agencyController),
      agencySaveCANotifier_(access::NewAgencySaveNotify(workerCACounters, "Failed to save worker CA")),
      clock_(clock) {}

Status WorkerCAService::initializeCA(const Context& ctx) {
  caLog_.Info().Msg("Loading existing worker CA...");
  bool mustCreate = false;
  CS_CHECK_WRAP(retry::Retry(
                    ctx,
                    [&]() -> Status {
                      auto loaded = loadWorkerCA(ctx);
                      if (!loaded) return Fail(errors::Wrap(loaded.error(), "loadWorkerCA failed"));
                      mustCreate = loaded->IsEmpty();
                      std::unique_lock lock(mutex_);
                      ca_ = std::move(*loaded);
                      return Ok();
                    },
                    workerCALoadTimeout, clock_),
                "Retry failed");
  if (mustCreate) {
    caLog_.Info().Msg("Creating worker CA");
    WorkerCA created = CS_TRY_WRAP(createWorkerCA(), "createWorkerCA failed");
    caLog_.Debug().Msg("Storing workerCA");
    CS_CHECK_WRAP(storeWorkerCA(ctx, created), "UpdateAgencyRetry failed");
    std::unique_lock lock(mutex_);
    ca_ = std::move(created);
  }
  caLog_.Debug().Msg("Parsing worker CA...");
  WorkerCA current;
  {
    std::shared_lock lock(mutex_);
    current = ca_;
  }
  // The source named in a parse error is the record itself, masked.
  certificates::CA parsed = CS_TRY_WRAP(
      certificates::LoadCAFromPEM(current.Certificate, current.Key, current.AsMaskedString()), "LoadCAFromPEM failed");
  std::unique_lock lock(mutex_);
  caCert_ = std::move(parsed);
  return Ok();
}

Result<WorkerCA> WorkerCAService::loadWorkerCA(const Context& ctx) {
  auto agency = agencyController_.Agency(ctx);
  if (!agency) {
    access::AgencyTracker().Track(caLog_, agency.error());
    return Fail(agency.error());
  }
  WorkerCA stored;
  if (auto st = (*agency)->ReadKey(ctx, workerCAKey, stored); !st) {
    if (driver::agency::IsKeyNotFound(st.error())) {
      caLog_.Debug().Msg("Found empty workerCA");
      countCALoad("success", "empty");
      return WorkerCA{};
    }
    access::AgencyTracker().Track(caLog_, st.error());
    caLog_.Error().Err(st.error()).Msg("Failed to read workerCA");
    countCALoad("failure", "readkey");
    return Fail(st.error());
  }
  caLog_.Debug().Msg("Found valid workerCA");
  countCALoad("success", "non-empty");
  return stored;
}

Status WorkerCAService::storeWorkerCA(const Context& ctx, const WorkerCA& ca) {
  auto value = CS_TRY(driver::agency::ValueOf(ca));
  return access::UpdateAgencyRetry(ctx, {driver::agency::NewKeySet(workerCAKey, std::move(value), Duration::zero())},
                                   [&](const Context& attempt, const access::KeyChangers& changes) {
                                     return access::WriteTransaction(attempt, changes, agencyController_,
                                                                     agencySaveCANotifier_.get(),
                                                                     access::AgencyTracker(), caLog_);
                                   });
}

std::string WorkerCAService::CACertificate() const {
  std::shared_lock lock(mutex_);
  return ca_.Certificate;
}

Result<certificates::CertificateAndKeyPEM> WorkerCAService::CreateWorkerTLSCertificate(const std::string& host) const {
  std::optional<certificates::CA> ca;
  {
    std::shared_lock lock(mutex_);
    ca = caCert_;
  }
  if (!ca) return Fail(errors::Wrap(syncapi::ServiceUnavailableError(), "CA certificate not initialized"));
  return CS_TRY_WRAP(certificates::CreateCertificate(
                         {.Hosts = {host},
                          .ValidFor = std::chrono::duration_cast<std::chrono::seconds>(workerCertValidFor_),
                          .ECDSACurve = "P256"},
                         &*ca),
                     "CreateCertificate failed");
}

}  // namespace corvanesync::syncmaster
