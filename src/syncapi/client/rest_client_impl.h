// The REST client's implementation type, for the client's own sources and
// tests: the request building and the call algorithm that every operation
// goes through. See rest_client.h for the contract.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/client/transport.h"
#include "json/codec.h"
#include "syncapi/client/rest_client.h"

namespace corvanesync::syncapi {

inline constexpr Duration defaultHTTPTimeout = std::chrono::seconds(120);
inline constexpr Duration preferredHostTimeout = std::chrono::hours(1);
// How much later than the one before a fan-out sends each request to an
// endpoint that is not the preferred one.
inline constexpr Duration kStaggerStep = std::chrono::microseconds(2);
// How many endpoints of the lists a client held before it keeps, besides
// those it was given, to ask when none of its current list answers the
// endpoint query. A cluster runs a few masters, so this covers the
// masters of several earlier lists; a client that lives through many moves
// must not ask an ever longer list of addresses long gone, any of which may
// since serve something else.
inline constexpr size_t kEarlierMasterURLs = 8;

// Query parameters: each key with its values, written in key order.
using Query = std::map<std::string, std::vector<std::string>>;

// Turns the 200 answer into the caller's result, and may take its body.
using ResultDecoder = std::function<corvanesync::Status(http::Response& answer)>;

// One piece of a request path: a literal (may hold "/") or a name, escaped
// as one path segment.
struct PathPart {
  std::string text;
  bool literal = false;
};
inline PathPart Lit(std::string_view text) { return {std::string(text), true}; }
inline PathPart Name(std::string_view text) { return {std::string(text), false}; }
inline PathPart Int(int64_t n) { return {std::to_string(n), false}; }

// The escaped path of `parts`, joined with "/": empty segments dropped, no
// trailing slash, and names escaped so that a "/" in them stays inside the
// segment and "." or ".." is never taken as a step in the path.
std::string JoinPath(std::initializer_list<PathPart> parts);

// "host:port" of a URL text; empty when it does not parse.
std::string HostOf(std::string_view url);

class RestClient final : public API,
                         public MasterAPI,
                         public WorkerAPI,
                         public std::enable_shared_from_this<RestClient> {
 public:
  // `urls` are `endpoints` parsed, paths removed.
  RestClient(std::shared_ptr<http::Transport> transport, syncapi::Endpoint endpoints, std::vector<std::string> urls,
             bool useFixedEndpoints, bool internal, AuthenticationConfig auth, std::string clientID,
             Clock& clock = RealClock());

  // One URL per endpoint, in list order: the endpoint with its path
  // replaced by `path` (escaped already) and, when given, its query by
  // `query`. The endpoints are those of the list, or `bases` when given.
  std::vector<std::string> createURLs(std::string_view path, const Query* query,
                                      const std::vector<std::string>* bases = nullptr) const;
  // One request per URL with the shared body (none when null) and the
  // forwarding, authorization and client-ID headers; `bearer` (when not
  // null) authorizes instead of the client's credentials.
  Result<std::vector<http::Request>> newRequests(std::string_view method, const std::vector<std::string>& urls,
                                                 const std::string* body, const std::string* bearer = nullptr) const;
  // The call with failover; `decode` (null when no result is expected)
  // receives the body of the 200 answer. With `concurrent` all requests go
  // out at once and the first answer that is not temporary counts. `pass`
  // (instead of `decode`, never with `concurrent`) takes the 200 answer as
  // it arrives, within the call; every other answer is read whole.
  corvanesync::Status do_(const Context& ctx, std::vector<http::Request> requests, const ResultDecoder* decode,
                          bool concurrent = false, const RawAnswerSink* pass = nullptr);

  // Whether `host` is the valid preferred host, and whether one exists.
  std::pair<bool, bool> isPreferredHost(std::string_view host) const;
  void setPreferredHost(std::string_view host);
  // `host` is preferred no more (nothing changes when another one is).
  void dropPreferredHost(std::string_view host);

  // A call of one operation: method, escaped path, query, body (JSON), to
  // the endpoints of the list or, when given, to `bases`.
  corvanesync::Status Send(const Context& ctx, std::string_view method, const std::string& path,
                           const Query* query = nullptr, const std::string* body = nullptr,
                           const ResultDecoder* decode = nullptr, bool concurrent = false,
                           const std::vector<std::string>* bases = nullptr);
  // The same with a JSON result: raw JSON values of the result share the
  // answer's body instead of copying it, and the decoder uses the marks the
  // transport made of the body as it arrived.
  template <class T>
  Result<T> Get(const Context& ctx, std::string_view method, const std::string& path, const Query* query = nullptr,
                const std::string* body = nullptr, bool concurrent = false,
                const std::vector<std::string>* bases = nullptr) {
    T out{};
    const ResultDecoder decode = [&out](http::Response& answer) {
      const json::SpecialBlocks* marks = answer.marks ? &*answer.marks : nullptr;
      return json::Unmarshal(std::make_shared<const std::string>(std::move(answer.body)), out, marks);
    };
    CS_CHECK(Send(ctx, method, path, query, body, &decode, concurrent, bases));
    return out;
  }
  // The same with the 200 answer handed to `pass` as it arrives, unread.
  corvanesync::Status PassOn(const Context& ctx, std::string_view method, const std::string& path,
                             const RawAnswerSink& pass);

  // API
  corvanesync::Status Close() override;
  syncapi::Endpoint Endpoint() const override;
  corvanesync::Status Health(const Context& ctx) override;
  std::shared_ptr<MasterAPI> Master() override { return shared_from_this(); }
  Result<syncapi::Role> Role(const Context& ctx) override;
  void SetShared() override {}
  Result<bool> SynchronizeMasterEndpoints(const Context& ctx) override;
  Result<VersionInfo> Version(const Context& ctx) override;
  std::shared_ptr<WorkerAPI> Worker() override { return shared_from_this(); }
  corvanesync::Status GetDirectMQMessagesRaw(const Context& ctx, const std::string& channelName,
                                             const RawAnswerSink& pass) override;

  // MasterAPI and WorkerAPI (rest_client_ops.cpp)
  corvanesync::Status CommitDirectMQMessage(const Context& ctx, const std::string& channelName,
                                            int64_t offset) override;
  Result<std::vector<DirectMQMessage>> GetDirectMQMessages(const Context& ctx, const std::string& channelName) override;
  corvanesync::Status CancelOutgoingSynchronization(const Context& ctx, const std::string& remoteID,
                                                    const driver::ServerMode& serverMode) override;
  corvanesync::Status CancelOutgoingSynchronizationBarrier(const Context& ctx, const std::string& remoteID) override;
  corvanesync::Status CancelOutgoingSynchronizeShard(const Context& ctx, const std::string& remoteID,
                                                     const std::string& dbName, const std::string& colName,
                                                     int64_t shardIndex) override;
  Result<CancelSynchronizationResponse> CancelSynchronization(const Context& ctx,
                                                              const CancelSynchronizationRequest& input) override;
  corvanesync::Status CancelSynchronizationBarrier(const Context& ctx) override;
  corvanesync::Status CancelSynchronizeShard(const Context& ctx, const std::string& dbName, const std::string& colName,
                                             int64_t shardIndex) override;
  Result<std::string> ChannelPrefix(const Context& ctx) override;
  Result<SyncCompatibility> CheckCompatibility(const Context& ctx, const SynchronizationRequest& input) override;
  Result<DirectMQToken> CloneDirectMQToken(const Context& ctx, const std::string& token) override;
  Result<WorkerConfiguration> ConfigureWorker(const Context& ctx, const std::string& endpoint) override;
  Result<MessageQueueConfigExt> CreateMessageQueueConfig(const Context& ctx) override;
  corvanesync::Status CreateOutgoingSynchronizationBarrier(const Context& ctx, const std::string& remoteID) override;
  corvanesync::Status CreateSynchronizationBarrier(const Context& ctx) override;
  Result<ChecksumSynchronizationResponse> GetChecksumIndexesSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& colName,
      const ChecksumSynchronizationRequestOptions& options) override;
  Result<ChecksumSynchronizationResponse> GetChecksumShardSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& colName, int64_t shardIndex,
      const ChecksumSynchronizationRequestOptions& options) override;
  Result<ChecksumSynchronizationResponse> GetChecksumViewSynchronization(
      const Context& ctx, const std::string& dbName, const std::string& viewName,
      const ChecksumSynchronizationRequestOptions& options) override;
  Result<ClusterConfiguration> GetClusterConfiguration(const Context& ctx) override;
  Result<DataCentersResponse> GetDataCentersInfo(const Context& ctx) override;
  Result<DirectMQTopicEndpoint> GetDirectMQTopicEndpoint(const Context& ctx, const std::string& channelName,
                                                         const std::string& db, const std::string& col,
                                                         uint64_t shard) override;
  Result<syncapi::Endpoint> GetEndpoints(const Context& ctx, bool internal) override;
  Result<syncapi::Endpoint> GetLeaderEndpoint(const Context& ctx) override;
  Result<MessageTimeoutInfo> GetMessageTimeout(const Context& ctx) override;
  Result<SynchronizationBarrierStatus> GetSynchronizationBarrierStatus(const Context& ctx) override;
  Result<bool> IsChannelRelevant(const Context& ctx, const std::string& channelName) override;
  Result<std::vector<MasterInfo>> Masters(const Context& ctx) override;
  corvanesync::Status OutgoingResetShardSynchronization(const Context& ctx, const std::string& remoteID,
                                                        const std::string& dbName, const std::string& colName,
                                                        int64_t shardIndex, const std::string& newControlChannel,
                                                        const std::string& newDataChannel) override;
  Result<OutgoingSynchronizationResponse> OutgoingSynchronization(const Context& ctx,
                                                                  const OutgoingSynchronizationRequest& input) override;
  corvanesync::Status OutgoingSynchronizeShard(const Context& ctx, const std::string& remoteID,
                                               const std::string& dbName, const std::string& colName,
                                               int64_t shardIndex,
                                               const OutgoingSynchronizeShardRequest& input) override;
  corvanesync::Status OutgoingSynchronizeShardStatus(const Context& ctx, const ShardStatusEntries& entries) override;
  Result<WorkerRegistrationResponse> RegisterWorker(const Context& ctx, const std::string& endpoint,
                                                    const std::string& token, const std::string& hostID,
                                                    const std::string& dbServerAffinity) override;
  Result<WorkerRegistration> RegisteredWorker(const Context& ctx, const std::string& id) override;
  Result<std::vector<WorkerRegistration>> RegisteredWorkers(const Context& ctx) override;
  Result<DirectMQToken> RenewDirectMQToken(const Context& ctx, const std::string& token) override;
  corvanesync::Status ResetShardSynchronization(const Context& ctx, const std::string& dbName,
                                                const std::string& colName, int64_t shardIndex) override;
  corvanesync::Status SetMessageTimeout(const Context& ctx, Duration timeout) override;
  Result<SyncInfo> Status(const Context& ctx, const GetSyncStatusDetails& details) override;
  corvanesync::Status Synchronize(const Context& ctx, const SynchronizationRequest& input) override;
  corvanesync::Status SynchronizeShard(const Context& ctx, const std::string& dbName, const std::string& colName,
                                       int64_t shardIndex) override;
  corvanesync::Status SynchronizeShardStatus(const Context& ctx, const ShardStatusEntries& entries) override;
  Result<TaskInfo> Task(const Context& ctx, const std::string& taskID) override;
  corvanesync::Status TaskCompleted(const Context& ctx, const std::string& taskID,
                                    const TaskCompletedRequest& info) override;
  Result<std::vector<TaskInfo>> Tasks(const Context& ctx) override;
  Result<std::vector<TaskInfo>> TasksByChannel(const Context& ctx, const std::string& channelName) override;
  corvanesync::Status UnregisterWorker(const Context& ctx, const std::string& id) override;
  corvanesync::Status UpdateIncomingSynchronizationStatus(
      const Context& ctx, const UpdateIncomingSynchronizationStatusRequest& updateReq) override;
  corvanesync::Status UpdateMessageQueue(const Context& ctx, const UpdateMQConfigRequest& input) override;
  corvanesync::Status Configure(const Context& ctx, const std::string& jwtSecret) override;
  corvanesync::Status SetDirectMQTopicToken(const Context& ctx, const std::string& channelName,
                                            const std::string& token, Duration tokenTTL) override;
  corvanesync::Status StartTask(const Context& ctx, const StartTaskRequest& data) override;
  corvanesync::Status StopTask(const Context& ctx, const std::string& taskID) override;

 private:
  // GetEndpoints, asked of `bases` (the current list when null).
  Result<syncapi::Endpoint> getEndpoints(const Context& ctx, bool internal, const std::vector<std::string>* bases);
  // The list of the first of `earlier` whose answer names that very
  // endpoint (unless the client was given it: then any master) and which
  // answers the role query, with the client's credentials, as a master;
  // asked one at a time, each with an equal share of the time.
  std::optional<syncapi::Endpoint> askEarlierMasters(const Context& ctx, const std::vector<std::string>& earlier);
  struct FanOut {
    Error err;
    bool temporary = false;
    // The error is a transport failure before any of the request was sent.
    bool unsent = false;
  };
  // All `requests` at once (staggered by a few microseconds, the preferred
  // host's first); the first answer that is not temporary decides.
  FanOut doOnce(const Context& ctx, std::span<const http::Request* const> requests, const ResultDecoder* decode,
                const RawAnswerSink* pass);
  // The answer to `request`, read whole; with `body` (a call that passes
  // its answer on) a 200 answer's body is left there to be read.
  Result<http::Response> exchange(const Context& ctx, const http::Request& request,
                                  std::unique_ptr<http::BodyReader>* body);

  const std::shared_ptr<http::Transport> transport_;
  const bool useFixedEndpoints_;
  const bool internal_;
  const AuthenticationConfig auth_;
  const std::string clientID_;
  Clock& clock_;

  mutable std::shared_mutex endpointsMutex_;
  syncapi::Endpoint config_;
  std::vector<std::string> urls_;
  // The endpoints of the current list (as urls_), then at most
  // kEarlierMasterURLs of those masters named before, the most recently
  // named first, then those the client was given (givenURLs_), which it
  // keeps for good: asked when none of the list answers the endpoint query.
  std::vector<std::string> knownURLs_;
  // The endpoints the client was given, parsed; never changes.
  const std::vector<std::string> givenURLs_;

  mutable std::shared_mutex preferredHostMutex_;
  std::string preferredHost_;
  WallTime preferredHostExpiration_{};
};

// A client over `transport` instead of the process-wide shared one.
Result<std::shared_ptr<RestClient>> NewRestClient(std::shared_ptr<http::Transport> transport,
                                                  syncapi::Endpoint endpoints, bool useFixedEndpoints, bool internal,
                                                  AuthenticationConfig auth, std::string clientID = {},
                                                  Clock& clock = RealClock());

}  // namespace corvanesync::syncapi
