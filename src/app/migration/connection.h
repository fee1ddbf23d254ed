// The connection to the CorvaneGraph platform: gRPC over TLS with
// keep-alive, the API-version check, the API-key login and the renewal of
// the access token for as long as the process runs.
//
// The connection (a shared gRPC channel) is safe for concurrent use by any
// number of threads. A token provider hands out its token from any thread;
// a new login (LogInAgain) replaces it, the renewal task extends it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors/error.h"
#include "base/logging/logger.h"
#include "base/loops/background_loop.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"

namespace grpc {
class Channel;
}

namespace corvanesync::migration {

// Where and how the platform is reached, from the platform flags.
struct CorvaneGraphConnectionOptions {
  std::string APIKey = {};
  std::string APISecret = {};
  // A host name with an optional port (443 by default), optionally after
  // "https://"; see GRPCTarget.
  std::string APIEndpoint = {};
  bool NoVersionCheck = false;
  // PEM file of one more CA to trust besides the system's roots; empty for
  // none. Only a test platform needs it.
  std::string ExtraCAFile = {};
};

using Connection = std::shared_ptr<grpc::Channel>;

// The gRPC target "host:port" for a platform endpoint given as "host",
// "host:port", "[v6]:port" or any of these after "https://" (a trailing "/"
// allowed): the port given is kept, 443 is the default. Fails for another
// scheme (the platform speaks TLS only), a path, a missing host or a port
// outside 1-65535.
Result<std::string> GRPCTarget(std::string_view endpoint);

// The PEM roots that platform connections trust: empty (the system's
// roots) without `extraCAFile`, else the system's bundle followed by that
// file's certificates. Error: "invalid CA file <file>: ...".
Result<std::string> RootCertificates(const std::string& extraCAFile);

// Half the token's lifetime in whole seconds, but never less than 1 s, so
// that a lifetime under 2 s cannot make the renewal loop spin.
std::chrono::seconds RenewalPeriod(int64_t ttlSeconds);

inline constexpr std::chrono::seconds kRenewalRetryPeriod{10};

class CorvaneGraphTokenProvider {
 public:
  // Built by InitCorvaneGraphConnection only; `options` are the key and
  // secret of that login, kept for LogInAgain.
  CorvaneGraphTokenProvider(Connection conn, CorvaneGraphConnectionOptions options, std::string token,
                            int64_t ttlSeconds);
  // Ends the renewal task (if started) and waits for it.
  ~CorvaneGraphTokenProvider();
  CorvaneGraphTokenProvider(const CorvaneGraphTokenProvider&) = delete;
  CorvaneGraphTokenProvider& operator=(const CorvaneGraphTokenProvider&) = delete;

  // The token of the latest login; renewal extends it, never replaces it.
  std::string GetToken() const;

  // Logs in again with the key and secret of the first login and hands out
  // the new token from then on: what mends a token that expired or was
  // revoked while renewal could not reach the platform. Error: "could not
  // authenticate key ID <id>: ...".
  Status LogInAgain(const Context& ctx);

  // Starts the renewal task and returns at once: it renews the token every
  // half lifetime (RenewalPeriod), 10 s after a failed renewal, and ends
  // when `ctx` ends or the provider is destroyed. Call at most once. Fails
  // when the task's thread cannot start.
  Status StartRenewingTokenAutomatically(const Context& ctx, const logging::Logger& log, Clock& clock = RealClock());

  // The lifetime the platform reported last, in seconds.
  int64_t CurrentTTL() const { return currentTTL.load(); }

 private:
  bool renewToken(const Context& ctx, const logging::Logger& log);

  Connection conn;
  const CorvaneGraphConnectionOptions options;
  mutable std::mutex mu;
  std::string t;  // guarded by mu
  std::atomic<int64_t> currentTTL;
  std::unique_ptr<loops::BackgroundLoop> renewal_;
};

// Opens the connection (without waiting for it), runs the version check
// unless NoVersionCheck, and logs in. Errors: "could not grpc Dial",
// "API compatibility check failed: ...", "could not authenticate key ID
// <id>: ...". The calls are bounded by `ctx` only.
Result<std::pair<Connection, std::unique_ptr<CorvaneGraphTokenProvider>>> InitCorvaneGraphConnection(
    const Context& ctx, const CorvaneGraphConnectionOptions& options);

// The version check: asks the tools service whether it still serves the API
// versions this tool was built against.
Status checkAPICompatibility(const Context& ctx, const Connection& conn);

}  // namespace corvanesync::migration
