/*
 * Opens a TLS gRPC channel to the platform, confirms that the tool's API versions are still
 * served, and trades an API key for an access token. The endpoint and trusted roots are settled
 * before a channel exists, so bad options fail without network traffic. The login result goes into
 * a token provider that shares the channel with the caller. Renewal is a separate step: once
 * started, a background loop extends the token and re-reads its lifetime to choose the next wait.
 * The token is guarded by a mutex and the lifetime is atomic, because that loop and callers touch
 * them from different threads.
 */
#include "app/migration/connection.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <openssl/x509.h>

#include "app/platform/auth.h"
#include "app/platform/call.h"
#include "base/certificates/tls_config.h"
#include "base/os/platform.h"
#include "base/utils/host_port.h"
#include "base/utils/strings.h"
#include "iam/v1/iam.grpc.pb.h"
#include "tools/v1/tools.grpc.pb.h"

namespace corvanesync::migration {
namespace {

namespace cloud = ::corvanedb::cloud;

constexpr char kToolName[] = "corvanesync-migration";

constexpr int kTLSPort = 443;
// A ping goes out after 30 s without traffic, and the connection is dropped when no answer comes
// within a further 60 s.
constexpr int kKeepAliveTimeMs = 30'000;
constexpr int kKeepAliveTimeoutMs = 60'000;

// The API versions this tool was built against, in the order they are sent.
std::vector<cloud::tools::v1::APIVersionPair> collectCurrentAPIVersions() {
  struct Entry {
    const char* id;
    int major, minor, patch;
  };
  // The connection test compares these ids, numbers and their order literally, so a change here
  // needs the same change there.
  static constexpr Entry kVersions[] = {{"iam/v1", 1, 2, 3}, {"replication/v1", 1, 2, 0}, {"data/v1", 2, 8, 2}};
  std::vector<cloud::tools::v1::APIVersionPair> out;
  for (const auto& e : kVersions) {
    auto& pair = out.emplace_back();
    pair.set_api_id(e.id);
    pair.mutable_version()->set_major(e.major);
    pair.mutable_version()->set_minor(e.minor);
    pair.mutable_version()->set_patch(e.patch);
  }
  return out;
}

// An absent lifetime counts as 0, which RenewalPeriod turns into a 1 s wait. Fractions of a second
// are dropped because only the seconds field is passed in.
int64_t WholeSeconds(bool has, int64_t seconds) { return has ? seconds : 0; }

struct Login {
  std::string token;
  int64_t ttlSeconds = 0;
};

Result<Login> authenticateAPIKey(const Context& ctx, const Connection& conn,
                                 const CorvaneGraphConnectionOptions& options) {
  cloud::iam::v1::AuthenticateAPIKeyRequest req;
  req.set_id(options.APIKey);
  req.set_secret(options.APISecret);
  cloud::iam::v1::AuthenticateAPIKeyResponse resp;
  auto stub = cloud::iam::v1::IAMService::NewStub(conn);
  if (auto st =
          platformapi::Call(ctx, [&](grpc::ClientContext* call) { return stub->AuthenticateAPIKey(call, req, &resp); });
      !st) {
    // The message carries the key ID but not the secret, since it may end up in logs.
    return Fail(errors::Wrapf(st.error(), "could not authenticate key ID {}", options.APIKey));
  }
  return Login{.token = resp.token(),
               .ttlSeconds = WholeSeconds(resp.has_time_to_live(), resp.time_to_live().seconds())};
}

}  // namespace

// The system's trusted roots, and the extra CA when one is named. gRPC
// takes a single root bundle, so trusting one more CA means handing it the
// system's bundle together with that CA.
Result<std::string> RootCertificates(const std::string& extraCAFile) {
  if (extraCAFile.empty()) return std::string();
  const std::string extra =
      CS_TRY_WRAPF(certificates::ReadCACertificateFile(extraCAFile), "invalid CA file {}", extraCAFile);
  // An unreadable system bundle counts as empty, which leaves the extra CA as the only root.
  std::string roots = os::ReadFile(X509_get_default_cert_file()).value_or("");
  // A PEM marker must start its own line. Without this newline the bundle's last END line would
  // run into the extra file's BEGIN line.
  if (!roots.empty() && roots.back() != '\n') roots += '\n';
  return roots + extra;
}

Result<std::string> GRPCTarget(std::string_view endpoint) {
  constexpr std::string_view kHTTPS = "https://";
  std::string_view address = endpoint;
  if (utils::HasPrefixFold(address, kHTTPS)) {
    address.remove_prefix(kHTTPS.size());
    if (address.ends_with('/')) address.remove_suffix(1);
  } else if (address.find("://") != std::string_view::npos) {
    return Fail(errors::New("the platform is reached over TLS: give a host name, optionally with https:// and a port"));
  }
  if (address.find_first_of("/?#@") != std::string_view::npos) {
    return Fail(errors::New("give a host name with an optional port, without a path"));
  }
  const auto hostPort = CS_TRY(utils::SplitHostPort(address));
  // Joining puts the brackets back around an IPv6 host: "::1" without a port becomes "[::1]:443".
  return utils::JoinHostPort(hostPort.host, hostPort.port.value_or(kTLSPort));
}

std::chrono::seconds RenewalPeriod(int64_t ttlSeconds) {
  return std::chrono::seconds(std::max<int64_t>(ttlSeconds / 2, 1));
}

CorvaneGraphTokenProvider::CorvaneGraphTokenProvider(Connection conn, CorvaneGraphConnectionOptions options,
                                                     std::string token, int64_t ttlSeconds)
    : conn(std::move(conn)), options(std::move(options)), t(std::move(token)), currentTTL(ttlSeconds) {}

// Returns a copy made under the lock, so a later login cannot change the string a caller is
// holding.
std::string CorvaneGraphTokenProvider::GetToken() const {
  std::lock_guard lock(mu);
  return t;
}

Status CorvaneGraphTokenProvider::LogInAgain(const Context& ctx) {
  // The call runs before the lock is taken, so GetToken does not block on the network. If it
  // fails, the old token and lifetime stay in place.
  auto login = CS_TRY(authenticateAPIKey(ctx, conn, options));
  std::lock_guard lock(mu);
  t = std::move(login.token);
  currentTTL = login.ttlSeconds;
  return Ok();
}

CorvaneGraphTokenProvider::~CorvaneGraphTokenProvider() {
  // The loop's callback holds a raw pointer to this provider, so it has to end before the members
  // go away.
  if (renewal_) renewal_->Stop();
}

Status CorvaneGraphTokenProvider::StartRenewingTokenAutomatically(const Context& ctx, const logging::Logger& log,
                                                                  Clock& clock) {
  // The logger is captured by value because the callback outlives this function and its reference
  // parameter.
  auto renew = [this, log](const Context& loopCtx, Duration) {
    // renewToken stores the new lifetime before currentTTL is read, so a renewal that changes 3601
    // s to 100 s makes the next wait 50 s.
    const Duration next = renewToken(loopCtx, log) ? RenewalPeriod(currentTTL.load()) : kRenewalRetryPeriod;
    return std::pair<bool, Duration>{true, next};
  };
  renewal_ = CS_TRY(loops::BackgroundLoop::Start(ctx, clock, RenewalPeriod(currentTTL.load()), std::move(renew)));
  return Ok();
}

bool CorvaneGraphTokenProvider::renewToken(const Context& ctx, const logging::Logger& log) {
  // One copy serves both the request body and the call's credentials, so they name the same token
  // even if LogInAgain swaps it meanwhile.
  const std::string token = GetToken();
  cloud::iam::v1::RenewAPIKeyTokenRequest req;
  req.set_token(token);
  cloud::iam::v1::RenewAPIKeyTokenResponse resp;
  auto stub = cloud::iam::v1::IAMService::NewStub(conn);
  const Status st = platformapi::Call(platformapi::WithAccessToken(ctx, token), [&](grpc::ClientContext* call) {
    return stub->RenewAPIKeyToken(call, req, &resp);
  });
  if (!st) {
    log.Warn().Err(st.error()).Msg("failed to renew CorvaneGraph API auth token. Will retry later");
    // currentTTL keeps its old value here, and the false result selects the fixed retry wait
    // instead of half the lifetime.
    return false;
  }
  log.Info().Msg("CorvaneGraph API auth token renewed");
  currentTTL = WholeSeconds(resp.has_time_to_live(), resp.time_to_live().seconds());
  return true;
}

Status checkAPICompatibility(const Context& ctx, const Connection& conn) {
  cloud::tools::v1::GetLatestVersionRequest req;
  req.set_name(kToolName);
  for (auto& pair : collectCurrentAPIVersions()) *req.add_expected_api_versions() = std::move(pair);
  cloud::tools::v1::ToolsVersion resp;
  auto stub = cloud::tools::v1::ToolsService::NewStub(conn);
  if (auto st =
          platformapi::Call(ctx, [&](grpc::ClientContext* call) { return stub->GetLatestVersion(call, req, &resp); });
      !st) {
    return Fail(errors::Wrap(st.error(), "Failed to call compatibility checker."));
  }
  if (resp.is_compatible()) return Ok();
  return Fail(errors::Newf("this tool is not compatible with the current API. Please get the latest version from {}",
                           resp.download_url()));
}

Result<std::pair<Connection, std::unique_ptr<CorvaneGraphTokenProvider>>> InitCorvaneGraphConnection(
    const Context& ctx, const CorvaneGraphConnectionOptions& options) {
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = CS_TRY(RootCertificates(options.ExtraCAFile));
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepAliveTimeMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepAliveTimeoutMs);
  // Pings continue between calls too, since the channel can sit idle for half a token lifetime.
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Channels are created lazily: an unreachable target shows up as the
  // first call's error.
  const std::string target =
      CS_TRY_WRAPF(GRPCTarget(options.APIEndpoint), "invalid CorvaneGraph API endpoint \"{}\"", options.APIEndpoint);
  Connection conn = grpc::CreateCustomChannel(target, grpc::SslCredentials(tls), args);
  if (!conn) return Fail(errors::New("could not grpc Dial"));

  // The check precedes the login, so an incompatible tool stops before it sends the key and
  // secret.
  if (!options.NoVersionCheck) {
    if (auto st = checkAPICompatibility(ctx, conn); !st) {
      return Fail(errors::Wrap(st.error(), "API compatibility check failed"));
    }
  }

  const Login login = CS_TRY(authenticateAPIKey(ctx, conn, options));
  // The channel pointer is copied here, then moved into the result below, so both refer to one
  // channel. The heap allocation gives the provider a fixed address, which the renewal callback
  // relies on.
  auto provider = std::make_unique<CorvaneGraphTokenProvider>(conn, options, login.token, login.ttlSeconds);
  return std::pair{std::move(conn), std::move(provider)};
}

}  // namespace corvanesync::migration
