/*
 * Books connection events in the client metrics under a (group, addr) label pair. Each peer group
 * has one shared meter, made on the first call of its accessor. ObserveClose sits in front of
 * Closed and decides from the close error whether the event is counted as closed, as failed, or
 * not at all.
 */
#include "base/metrics/connection_meter.h"

#include <utility>

namespace corvanesync::metrics {
namespace {

ConnectionMeter& DefaultMeter(std::string group) {
  // Never deleted, so the references held by the accessors stay valid even while other statics are
  // destroyed at exit.
  return *new ConnectionMeter(std::move(group), DefaultStandardMetrics().client);
}

// The first network operation error on the cause and inner chains.
Error FindNetOp(Error err) {
  while (err) {
    if (err.Kind() == ErrorKind::kNetOp) return err;
    // Follows a single path: Inner is tried only where there is no cause, so an inner error beside
    // a cause is not searched.
    err = err.CauseLink() ? err.CauseLink() : err.Inner();
  }
  return {};
}

}  // namespace

ConnectionMeter::ConnectionMeter(std::string group, ClientMetrics metrics)
    : group_(std::move(group)), metrics_(std::move(metrics)) {}

void ConnectionMeter::Opened(std::string_view addr) { metrics_.connections->WithLabelValues(group_, addr).Inc(); }

void ConnectionMeter::Closed(std::string_view addr, bool failed) {
  if (failed) {
    metrics_.failed_closed_connections->WithLabelValues(group_, addr).Inc();
  } else {
    metrics_.connections->WithLabelValues(group_, addr).Dec();
  }
}

void ConnectionMeter::BytesIn(std::string_view addr, uint64_t n) {
  metrics_.bytes_in->WithLabelValues(group_, addr).Add(n);
}

void ConnectionMeter::BytesOut(std::string_view addr, uint64_t n) {
  metrics_.bytes_out->WithLabelValues(group_, addr).Add(n);
}

ConnectionObserver& NewMetricsCoordinatorTransportConnection() {
  // Initialised once even when threads race for the first call; the same holds for the accessors
  // below.
  static ConnectionMeter& meter = DefaultMeter("coordinator");
  return meter;
}

ConnectionObserver& NewMetricsAgencyTransportConnection() {
  static ConnectionMeter& meter = DefaultMeter("agency");
  return meter;
}

ConnectionObserver& NewMetricsDBServerTransportConnection() {
  static ConnectionMeter& meter = DefaultMeter("dbserver");
  return meter;
}

ConnectionObserver& NewMetricsCorvanesyncInternalTransportConnection() {
  static ConnectionMeter& meter = DefaultMeter("internal");
  return meter;
}

ConnectionObserver& NewMetricsCorvanesyncExternalTransportConnection() {
  static ConnectionMeter& meter = DefaultMeter("external");
  return meter;
}

void ObserveClose(ConnectionObserver& observer, std::string_view addr, const Error& close_error) {
  if (!close_error) {
    observer.Closed(addr, false);
    return;
  }
  Error net = FindNetOp(close_error);
  // Matched as a substring, so text around the phrase does not matter.
  if (net && net.Message().find(kUseOfClosedConnection) == std::string::npos) observer.Closed(addr, true);
}

}  // namespace corvanesync::metrics
