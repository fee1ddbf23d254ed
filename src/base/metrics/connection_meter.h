// The connection meters: ConnectionObservers that count the connections an
// HTTP transport dials per peer group and remote address, in the client
// metrics of standard_metrics.h (labels group and addr).
//
// A transport is given the meter of its peer group and reports to it:
//   Opened(addr)          connections +1
//   BytesIn / BytesOut    bytes_in / bytes_out + n (also for the bytes of a
//                         read or write that then failed)
//   Closed(addr, false)   connections -1
//   Closed(addr, true)    failed_closed_connections +1; connections stays,
//                         since it is not known whether the socket is gone
#pragma once

#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/metrics/connection_observer.h"
#include "base/metrics/standard_metrics.h"

namespace corvanesync::metrics {

class ConnectionMeter final : public ConnectionObserver {
 public:
  ConnectionMeter(std::string group, ClientMetrics metrics);

  void Opened(std::string_view addr) override;
  void Closed(std::string_view addr, bool failed) override;
  void BytesIn(std::string_view addr, uint64_t n) override;
  void BytesOut(std::string_view addr, uint64_t n) override;

  const std::string& group() const { return group_; }

 private:
  std::string group_;
  ClientMetrics metrics_;
};

// The process-wide meters of the five peer groups, counting in the default
// registry. They live for the whole process.
ConnectionObserver& NewMetricsCoordinatorTransportConnection();          // "coordinator"
ConnectionObserver& NewMetricsAgencyTransportConnection();               // "agency"
ConnectionObserver& NewMetricsDBServerTransportConnection();             // "dbserver"
ConnectionObserver& NewMetricsCorvanesyncInternalTransportConnection();  // "internal"
ConnectionObserver& NewMetricsCorvanesyncExternalTransportConnection();  // "external"

// The message of the network error for closing a connection twice.
inline constexpr std::string_view kUseOfClosedConnection = "use of closed network connection";

// Reports the outcome of closing a connection to `addr`: no error is a
// close; a network operation error (errors::NetOp, also when wrapped) is a
// failed close unless its message says the connection was closed already,
// in which case, as for any other error, nothing is reported.
void ObserveClose(ConnectionObserver& observer, std::string_view addr, const Error& close_error);

}  // namespace corvanesync::metrics
