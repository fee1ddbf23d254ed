// The leading master is the certificate authority of its workers: a worker
// serving its REST API over TLS gets its server certificate and key from
// the master, signed by the worker CA. The CA is created once per cluster,
// by the first leader that finds none, and stored in the agency (under
// workerCAKey) so that every later leader signs with the same CA:
//
//   {"structureVersion": "0.1", "certificate": "<PEM>", "key": "<PEM, EC PRIVATE KEY>"}
//
// The stored key is the CA's private key in the clear, as every leader
// must be able to sign: nothing here ever logs it, and an error that
// quotes the stored record shows it masked (AsMaskedString).
//
//   WorkerCAService ca(certValidity, logs->MustGetLogger("master.workers.ca"), cluster);
//   CS_CHECK_WRAP(ca.initializeCA(leaderCtx), "initializeCA failed");
//   auto pem = CS_TRY(ca.CreateWorkerTLSCertificate("worker-1.example"));
//
// Thread-safety: one reader-writer lock guards the CA; initializeCA takes
// it for writing only around its swaps, the readers for reading. No lock is
// held while certificates are made or the agency is called, so the owner
// may call in with its own lock held.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/certificates/certificates.h"
#include "base/errors/error.h"
#include "base/logging/logger.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "cluster/access/agency_write.h"
#include "json/record.h"

namespace corvanesync::syncmaster {

// 40 years of 365 days; nothing renews the CA.
inline constexpr Duration caValidFor = std::chrono::hours(24 * 14600);
inline constexpr std::string_view workerCAStructureVersion = "0.1";
// How long initializeCA retries reading the stored CA.
inline constexpr Duration workerCALoadTimeout = std::chrono::seconds(60);

struct WorkerCA {
  std::string StructureVersion = {};
  // PEM.
  std::string Certificate = {};
  // PEM, an ECDSA key in its SEC 1 form. A secret.
  std::string Key = {};

  // The certificate or the key is missing.
  bool IsEmpty() const { return Certificate.empty() || Key.empty(); }
  // The JSON form with a non-empty key shown as "<masked>", and the
  // certificate too when it holds a private key, for messages.
  std::string AsMaskedString() const;
};
CS_RECORD(WorkerCA, CS_FIELD(StructureVersion, "structureVersion"), CS_FIELD(Certificate, "certificate"),
          CS_FIELD(Key, "key"))

class WorkerCAService {
 public:
  // `agencyController` (the cluster service) must outlive the service.
  // Loading is retried on `clock`.
  WorkerCAService(Duration workerCertValidFor, logging::Logger caLog, access::AgencyController& agencyController,
                  Clock& clock = RealClock());

  // Loads the stored CA (retrying reads for workerCALoadTimeout, but not
  // once ctx has ended: the leadership that asked is gone); when it
  // lacks a certificate or a key, creates a self-signed one (ECDSA P-521,
  // valid caValidFor) and stores it through the retried conditional write,
  // which fails at once once this master no longer leads; then parses it
  // for signing. Loads count on "worker_ca" ("load"/"success"/"empty" or
  // "non-empty", "load"/"failure"/"readkey"), the save through its
  // notifier. Errors: "Retry failed", "createWorkerCA failed",
  // "UpdateAgencyRetry failed" (the CA then stays the loaded one) or
  // "LoadCAFromPEM failed", around the cause.
  Status initializeCA(const Context& ctx);

  // The CA certificate's PEM; empty before initializeCA.
  std::string CACertificate() const;

  // A server certificate for `host` (an IP address becomes an IP entry, any
  // other text a DNS name) with a fresh ECDSA P-256 key, signed by the CA
  // and valid for the configured validity (0: 365 days). The certificate
  // PEM is followed by the CA's. Before initializeCA: the 503 status error
  // wrapped as "CA certificate not initialized"; else "CreateCertificate
  // failed" around the cause.
  Result<certificates::CertificateAndKeyPEM> CreateWorkerTLSCertificate(const std::string& host) const;

 private:
  Result<WorkerCA> loadWorkerCA(const Context& ctx);
  Status storeWorkerCA(const Context& ctx, const WorkerCA& ca);

  const Duration workerCertValidFor_;
  const logging::Logger caLog_;
  access::AgencyController& agencyController_;
  const std::shared_ptr<access::AgencyMetricsNotifier> agencySaveCANotifier_;
  Clock& clock_;

  mutable std::shared_mutex mutex_;
  WorkerCA ca_;                             // guarded by mutex_
  std::optional<certificates::CA> caCert_;  // guarded by mutex_; absent until parsed
};

}  // namespace corvanesync::syncmaster
