// Test helpers for code that sends through an http::Transport.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "base/metrics/connection_observer.h"
#include "http/client/transport.h"

namespace corvanesync::http::testing {

// Counts the connections a transport opened and closed.
class OpenCounter final : public metrics::ConnectionObserver {
 public:
  void Opened(std::string_view) override { ++opened; }
  void Closed(std::string_view, bool) override { ++closed; }
  void BytesIn(std::string_view, uint64_t) override {}
  void BytesOut(std::string_view, uint64_t) override {}
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
};

// A transport of another kind than the standard one (as a caller's own
// would be), sending through a standard one.
class ForwardingTransport final : public Transport {
 public:
  explicit ForwardingTransport(std::shared_ptr<Transport> inner) : inner_(std::move(inner)) {}
  Result<Response> Do(const Context& ctx, const Request& req) override { return inner_->Do(ctx, req); }

 private:
  std::shared_ptr<Transport> inner_;
};

}  // namespace corvanesync::http::testing
