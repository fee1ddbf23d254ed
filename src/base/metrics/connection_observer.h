// The hook through which HTTP transports report the connections they dial,
// so that the connection meters count them per peer group and address
// without the transport depending on the metrics registry.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvanesync::metrics {

class ConnectionObserver {
 public:
  virtual ~ConnectionObserver() = default;
  // A connection to `addr` (remote "host:port") was established.
  virtual void Opened(std::string_view addr) = 0;
  // A connection to `addr` was closed; `failed` when closing it failed with
  // a network error. A transport that holds the close error reports it
  // through `ObserveClose` (connection_meter.h), which sorts out the case of
  // a connection that was closed already (reported not at all).
  virtual void Closed(std::string_view addr, bool failed) = 0;
  virtual void BytesIn(std::string_view addr, uint64_t n) = 0;
  virtual void BytesOut(std::string_view addr, uint64_t n) = 0;
};

}  // namespace corvanesync::metrics
