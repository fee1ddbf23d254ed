/*
 * Counts the outcome of agency writes for one kind of operation and supplies the text to log when
 * a write fails. The two factory functions fix the operation and failure-kind labels, and one
 * class does the counting for both. The notifier has no changing state of its own: its members are
 * const and the counts live in the shared counter.
 */
#include "cluster/access/agency_notify.h"

namespace corvanesync::access {
namespace {

class agencyNotify final : public AgencyMetricsNotifier {
 public:
  agencyNotify(std::shared_ptr<AgencyWriteCounters> metrics, std::string failMessage, const char* op,
               const char* failedKind)
      : metrics_(std::move(metrics)), failMessage_(std::move(failMessage)), op_(op), failedKind_(failedKind) {}

  void NotifyGetAgencyError() override { metrics_->WithLabelValues(op_, "failure", "client").Inc(); }

  std::string NotifyWriteAgency(const Error& err) override {
    if (err) {
      metrics_->WithLabelValues(op_, "failure", failedKind_).Inc();
      return failMessage_;
    }
    metrics_->WithLabelValues(op_, "success", "").Inc();
    return {};
  }

 private:
  const std::shared_ptr<AgencyWriteCounters> metrics_;
  const std::string failMessage_;
  // Plain pointers, so the text must outlive the object; the factories below pass string literals,
  // which do.
  const char* const op_;
  const char* const failedKind_;
};

}  // namespace

std::shared_ptr<AgencyMetricsNotifier> NewAgencySaveNotify(std::shared_ptr<AgencyWriteCounters> metrics,
                                                           std::string failMessage) {
  return std::make_shared<agencyNotify>(std::move(metrics), std::move(failMessage), "save", "writekey");
}

std::shared_ptr<AgencyMetricsNotifier> NewAgencyDeleteNotify(std::shared_ptr<AgencyWriteCounters> metrics,
                                                             std::string failMessage) {
  return std::make_shared<agencyNotify>(std::move(metrics), std::move(failMessage), "delete", "deletekeys");
}

}  // namespace corvanesync::access
