/*
 * Sorts each request's outcome into one of four branches and keeps two runs per tracker, one of
 * 503 answers and one of equal failure descriptions. Track and TrackAndLog share one routine and
 * differ only in whether a warning is forced. A failure that is neither a 503 nor an answer from
 * the server is described first, and only when it is due for a warning does the table of kinds
 * choose its counter and text. The counters belong to the process and are shared by the trackers
 * built on them, while the runs belong to the single tracker.
 */
#include "cluster/access/status_tracker.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "base/metrics/register.h"
#include "cluster/access/errors.h"
#include "driver/v1/agency/agency.h"

namespace corvanesync::access {
namespace {

struct FailureKind {
  bool (*matches)(const Error&);
  const char* code;
  const char* message;  // "{}" stands for the subject
};

bool Anything(const Error&) { return true; }

// The first matching row wins, so the order is part of the result: an error that is both a
// connection reset and temporary counts as "ECONNRESET". The broad tests for timeouts and
// temporary errors stand below the specific ones, and Anything has to stay last because rows after
// it would not be reached.
constexpr FailureKind kKinds[] = {
    {&IsRequestTimeout, "408", "{} timeout (408)"},
    {&errors::IsEOF, "EOF", "{} connection error"},
    {&errors::IsConnectionRefused, "ECONNREFUSED", "{} connection refused"},
    {&errors::IsConnectionReset, "ECONNRESET", "{} connection reset"},
    {&errors::IsContextCanceled, "CANCELED", "{} context canceled"},
    {&errors::IsContextDeadlineExpired, "EXPIRED", "{} context deadline expired"},
    {&errors::IsTimeout, "timeout", "{} timeout (other)"},
    {&errors::IsTemporary, "temporary", "Temporary {} error"},
    {&Anything, "unknown", "Unknown {} error"},
};

// The type of the innermost cause, as the log's "error-type" field.
std::string CauseTypeName(const Error& err) {
  const Error cause = errors::Cause(err);
  const ErrorPayload* payload = cause.Payload();
  // The typeid below dereferences the payload, so an error without one gets a fixed name here.
  if (payload == nullptr) return "corvanesync::Error";
  const char* mangled = typeid(*payload).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // __cxa_demangle returns a buffer from malloc. The name is copied out of it before the free, and
  // when demangling fails the mangled name serves instead.
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  return name;
}

class statusTracker final : public StatusTracker {
 public:
  statusTracker(StatusTrackerOptions options, std::shared_ptr<StatusCounters> counters, std::string subject)
      : options_(options), counters_(std::move(counters)), subject_(std::move(subject)) {}

  void Track(const logging::Logger& log, const Error& err) override { track(log, err, false); }
  void TrackAndLog(const logging::Logger& log, const Error& err) override { track(log, err, true); }

 private:
  void track(const logging::Logger& log, const Error& err, bool forceLog) {
    std::lock_guard lock(mu_);
    // recentOther_ needs no reset here: with the last description cleared, the next failure counts
    // as new and sets it to 0.
    if (!err) {
      recentUnavailable_ = 0;
      lastOtherError_.clear();
      return;
    }
    if (IsServiceUnavailable(err)) {
      ++recentUnavailable_;
      lastOtherError_.clear();
      counters_->WithLabelValues("503").Inc();
      // With a limit of 50 the 51st answer in a row warns and the run starts again from 0, so the
      // next warning comes at the 102nd. A warning that is only forced leaves the run as it is.
      const bool overLimit = recentUnavailable_ > options_.RecentUnavailableLimit;
      if (overLimit) recentUnavailable_ = 0;
      if (overLimit || forceLog) log.Warn().Err(err).Msgf("{} unavailable", subject_);
      return;
    }
    // The server answered, with an error of the database or (from the
    // agency) without the key asked for: it is available, whatever the
    // caller makes of the answer.
    if (IsCorvaneError(err) || driver::agency::IsKeyNotFound(err)) {
      recentUnavailable_ = 0;
      lastOtherError_.clear();
      return;
    }
    // From here on the described error stands in for `err`: its message decides what a repeat is,
    // and logFailure matches the kinds on it, so the description must keep the cause recognizable.
    const Error described = DescribeError(err);
    recentUnavailable_ = 0;
    const std::string& m = described.Message();
    if (m == lastOtherError_) {
      ++recentOther_;
    } else {
      lastOtherError_.clear();
      recentOther_ = 0;
    }
    // With a limit of 50 the first failure is logged as new, the 51st brings recentOther_ to 50
    // and stays quiet, and the 52nd brings it to 51 and is logged. With a limit of 0 the first
    // repeat already gives 1 > 0, so each repeat is logged.
    const bool changed = m != lastOtherError_ || recentOther_ > options_.RecentOtherLimit;
    if (forceLog || changed) logFailure(log, described);
    if (changed) recentOther_ = 0;
    lastOtherError_ = m;
  }

  // Called with mu_ held.
  void logFailure(const logging::Logger& log, const Error& err) {
    for (const FailureKind& kind : kKinds) {
      if (!kind.matches(err)) continue;
      counters_->WithLabelValues(kind.code).Inc();
      // The format text comes from the table at run time, so fmt::runtime is needed to pass it
      // without the compile-time check.
      const std::string message = fmt::format(fmt::runtime(kind.message), subject_);
      // Comparing the function pointer recognizes the fallback row; only there do the stack and
      // the cause's type join the log line.
      if (kind.matches == &Anything) {
        log.Warn().Err(err).Str("stack", err.StackTrace()).Str("error-type", CauseTypeName(err)).Msg(message);
      } else {
        log.Warn().Err(err).Msg(message);
      }
      return;
    }
  }

  const StatusTrackerOptions options_;
  const std::shared_ptr<StatusCounters> counters_;
  const std::string subject_;
  // Guards the three run fields below.
  std::mutex mu_;
  int recentUnavailable_ = 0;
  // Empty when no run of equal failures is under way.
  std::string lastOtherError_;
  // Repeats since the last warning that was due, not counting the failure that caused it.
  int recentOther_ = 0;
};

std::shared_ptr<StatusCounters> RegisterCounters(std::string_view name, std::string_view help) {
  return metrics::MustRegisterCounterVec("cluster", name, help, {"code"});
}

const std::shared_ptr<StatusCounters>& agencyUnavailableCounters() {
  // A function-local static is built at the first call, so a tracker created during static
  // initialization elsewhere still finds its counters registered.
  static const auto counters = RegisterCounters("agency_unavailable", "Number of times the agency is unavailable");
  return counters;
}
const std::shared_ptr<StatusCounters>& coordinatorUnavailableCounters() {
  static const auto counters =
      RegisterCounters("coordinator_unavailable", "Number of times a coordinator is unavailable");
  return counters;
}
const std::shared_ptr<StatusCounters>& dbserverUnavailableCounters() {
  static const auto counters = RegisterCounters("dbserver_unavailable", "Number of times a dbserver is unavailable");
  return counters;
}

// The three counters exist from the start, so the metrics show them before
// the first failure.
[[maybe_unused]] const bool countersRegistered =
    (agencyUnavailableCounters(), coordinatorUnavailableCounters(), dbserverUnavailableCounters(), true);

}  // namespace

void StatusTrackerOptions::setDefaults(int defaultUnavailableLimit, int defaultOtherLimit) {
  // 0 means "not set", so a caller cannot ask for a limit of 0 when the default is another number.
  if (RecentUnavailableLimit == 0) RecentUnavailableLimit = defaultUnavailableLimit;
  if (RecentOtherLimit == 0) RecentOtherLimit = defaultOtherLimit;
}

std::shared_ptr<StatusTracker> NewStatusTracker(StatusTrackerOptions options, int defaultUnavailableLimit,
                                                int defaultOtherLimit, std::shared_ptr<StatusCounters> counters,
                                                std::string subject) {
  options.setDefaults(defaultUnavailableLimit, defaultOtherLimit);
  return std::make_shared<statusTracker>(options, std::move(counters), std::move(subject));
}

StatusTracker& AgencyTracker() {
  static const auto tracker = NewStatusTracker({}, 50, 50, agencyUnavailableCounters(), "Agency");
  return *tracker;
}

StatusTracker& CoordinatorTracker() {
  static const auto tracker = NewStatusTracker({}, 5, 0, coordinatorUnavailableCounters(), "Coordinator");
  return *tracker;
}

std::shared_ptr<StatusTracker> NewDBServerTracker(StatusTrackerOptions options) {
  return NewStatusTracker(options, 5, 0, dbserverUnavailableCounters(), "DBServer");
}

}  // namespace corvanesync::access
