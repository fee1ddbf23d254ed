// Test helpers for the sync REST server: a master and a worker that record
// every call with its decoded arguments, and a server running on loopback.
// Included by tests only.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/runtime/eventually.h"
#include "http/client/transport.h"
#include "json/codec.h"
#include "syncapi/server/server.h"

namespace corvanesync::server::testing {

// Gives an argument's JSON text for a log entry. A value that cannot be encoded appears as
// "<unencodable>", so the call is still logged.
template <class T>
std::string J(const T& v) {
  auto text = json::Marshal(v);
  return text ? *text : "<unencodable>";
}

// The calls an operation set received, as "Op(arg,arg,...)".
class CallLog {
 public:
  // Operations are called from the server's threads while the test reads from its own; mu_ keeps
  // the two apart.
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Hands over the calls so far and leaves the log empty, so each Take shows just what came since
  // the one before. Calls stand in the order in which they took the lock, which for concurrent
  // requests need not be the order of sending.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// What the context of a call tells about the request, for the calls whose
// caller's identity matters.
inline std::string Who(const Context& ctx) {
  const std::string* bearer = ctx.Value(AuthTokenBearer);
  return fmt::format("bearer={} cert={} forward={}", bearer ? *bearer : "<none>", IsClientCertAuthenticated(ctx),
                     IsForwardRequestAllowed(ctx));
}

// A body of `bytes` read in small pieces, ending at their end or, when
// `breaks`, failing there as a peer that went away does.
class BreakingBody final : public http::BodyReader {
 public:
  // Keeps a view, not a copy: the bytes must stay alive and unchanged for as long as the body is
  // read.
  BreakingBody(std::string_view bytes, bool breaks) : rest_(bytes), breaks_(breaks) {}
  Result<size_t> Read(std::span<char> buf) override {
    // The break comes only after the last byte was delivered, so the reader already holds the
    // truncated body when it learns of the failure. With no bytes to give, the very first read
    // fails.
    if (rest_.empty() && breaks_) return Fail(errors::New("unexpected EOF"));
    // Each read gives at most 16 KiB. With a large buffer a body of 40960 bytes comes as 16384,
    // 16384 and 8192; after that n is 0, which marks the end unless breaks_ has led to the error
    // above.
    const size_t n = std::min({buf.size(), rest_.size(), size_t{16} << 10});
    std::copy_n(rest_.begin(), n, buf.begin());
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
  bool breaks_;
};

// Plays a sync master: each operation logs itself, fails if told to, and otherwise answers from a
// field or with a fixed value. Results are written corvanesync::Status because the member function
// Status hides the type's name inside this class. Only the log and the kept context are locked;
// the other public fields are read without a lock, so they are to be set before requests arrive.
class RecordingMaster final : public MasterAPI {
 public:
  CallLog log;
  // Returned by every operation when set.
  Error fail;
  // Asked with each call as logged ("Op(arg,...)"); the call fails with
  // the error it returns, when one (set before the calls).
  std::function<Error(const std::string& call)> failCall;
  // What these operations answer (set before the calls).
  syncapi::Endpoint endpoints;
  syncapi::ClusterConfiguration clusterConfiguration;
  syncapi::MessageQueueConfigExt messageQueueConfig;
  syncapi::SyncInfo status;
  syncapi::SynchronizationBarrierStatus barrierStatus;
  // What GetDirectMQMessagesRaw passes on (at first as a worker without
  // messages answers): the head, and the body's bytes, after which the
  // body breaks off when rawBreaks is set.
  syncapi::RawAnswer rawHead{.Status = 200, .ContentType = "application/json", .ContentLength = 3};
  // Three bytes, matching ContentLength in rawHead. The length is not derived from the text, so a
  // test that changes one has to set the other too, unless a mismatch is what it is after.
  std::string rawBody = "{}\n";
  bool rawBreaks = false;
  // Where Health, Status and CreateOutgoingSynchronizationBarrier keep
  // their context, for tests that look at the request-context values.
  Context LastContext() {
    // Returns a copy made under the lock, since a handler may be replacing the value at the same
    // time.
    std::lock_guard lock(ctx_mu_);
    return last_ctx_;
  }
  void Keep(const Context& ctx) {
    std::lock_guard lock(ctx_mu_);
    last_ctx_ = ctx;
  }

// The call is logged first, so one that is made to fail is on record as well. When fail is set,
// failCall is not asked. Both returns leave the operation that uses the macro, so the code after
// it runs only for a call that is to succeed. The macro relies on log, fail and failCall being
// members of the class, which is why RecordingWorker has them too.
#define CS_RECORD_CALL(...)                                     \
  do {                                                          \
    std::string call_ = fmt::format(__VA_ARGS__);               \
    log.Add(call_);                                             \
    if (fail) return Fail(fail);                                \
    if (Error failed_ = failCall ? failCall(call_) : Error{}) { \
      return Fail(failed_);                                     \
    }                                                           \
  } while (0)

  corvanesync::Status CommitDirectMQMessage(const Context& ctx, const std::string& ch, int64_t off) override {
    // The caller's identity comes last in the entry, as in "CommitDirectMQMessage(ch1,7,bearer=abc
    // cert=true forward=false)".
    CS_RECORD_CALL("CommitDirectMQMessage({},{},{})", ch, off, Who(ctx));
    return Ok();
  }
  Result<std::vector<syncapi::DirectMQMessage>> GetDirectMQMessages(const Context& ctx,
                                                                    const std::string& ch) override {
    CS_RECORD_CALL("GetDirectMQMessages({},{})", ch, Who(ctx));
    return std::vector<syncapi::DirectMQMessage>{};
  }
  corvanesync::Status GetDirectMQMessagesRaw(const Context& ctx, const std::string& ch,
                                             const syncapi::RawAnswerSink& pass) override {
    CS_RECORD_CALL("GetDirectMQMessagesRaw({},{})", ch, Who(ctx));
    // The body lives in this stack frame, so pass has to finish reading before it returns. Its
    // status becomes the operation's, and so a break in the body shows in the result only if pass
    // reports it.
    BreakingBody body(rawBody, rawBreaks);
    return pass(rawHead, body);
  }
  corvanesync::Status CancelOutgoingSynchronization(const Context&, const std::string& id,
                                                    const driver::ServerMode& mode) override {
    CS_RECORD_CALL("CancelOutgoingSynchronization({},{})", id, mode);
    return Ok();
  }
  corvanesync::Status CancelOutgoingSynchronizationBarrier(const Context&, const std::string& id) override {
    CS_RECORD_CALL("CancelOutgoingSynchronizationBarrier({})", id);
    return Ok();
  }
  corvanesync::Status CancelOutgoingSynchronizeShard(const Context&, const std::string& id, const std::string& db,
                                                     const std::string& col, int64_t shard) override {
    CS_RECORD_CALL("CancelOutgoingSynchronizeShard({},{},{},{})", id, db, col, shard);
    return Ok();
  }
  Result<syncapi::CancelSynchronizationResponse> CancelSynchronization(
      const Context&, const syncapi::CancelSynchronizationRequest& in) override {
    // Structured arguments are logged as JSON, so an expected entry has to match the encoder's
    // output to the letter.
    CS_RECORD_CALL("CancelSynchronization({})", J(in));
    return syncapi::CancelSynchronizationResponse{};
  }
  corvanesync::Status CancelSynchronizationBarrier(const Context&) override {
    CS_RECORD_CALL("CancelSynchronizationBarrier()");
    return Ok();
  }
  corvanesync::Status CancelSynchronizeShard(const Context&, const std::string& db, const std::string& col,
                                             int64_t shard) override {
    CS_RECORD_CALL("CancelSynchronizeShard({},{},{})", db, col, shard);
    return Ok();
  }
  Result<std::string> ChannelPrefix(const Context&) override {
    CS_RECORD_CALL("ChannelPrefix()");
    return std::string("prefix-");
  }
  Result<syncapi::SyncCompatibility> CheckCompatibility(const Context&,
                                                        const syncapi::SynchronizationRequest& in) override {
    CS_RECORD_CALL("CheckCompatibility({})", J(in));
    return syncapi::SyncCompatibility{};
  }
  Result<syncapi::DirectMQToken> CloneDirectMQToken(const Context&, const std::string& token) override {
    CS_RECORD_CALL("CloneDirectMQToken({})", token);
    return syncapi::DirectMQToken{};
  }
  Result<syncapi::WorkerConfiguration> ConfigureWorker(const Context&, const std::string& endpoint) override {
    CS_RECORD_CALL("ConfigureWorker({})", endpoint);
    return syncapi::WorkerConfiguration{};
  }
  Result<syncapi::MessageQueueConfigExt> CreateMessageQueueConfig(const Context&) override {
    CS_RECORD_CALL("CreateMessageQueueConfig()");
    return messageQueueConfig;
  }
  corvanesync::Status CreateOutgoingSynchronizationBarrier(const Context& ctx, const std::string& id) override {
    // Comes before the macro, which may return, so that the context can be inspected for a failed
    // call too.
    Keep(ctx);
    CS_RECORD_CALL("CreateOutgoingSynchronizationBarrier({})", id);
    return Ok();
  }
  corvanesync::Status CreateSynchronizationBarrier(const Context&) override {
    CS_RECORD_CALL("CreateSynchronizationBarrier()");
    return Ok();
  }
  Result<syncapi::ChecksumSynchronizationResponse> GetChecksumIndexesSynchronization(
      const Context&, const std::string& db, const std::string& col,
      const syncapi::ChecksumSynchronizationRequestOptions& o) override {
    // The timeout is logged as Duration's bare tick count, without a unit; SetMessageTimeout and
    // the worker's SetDirectMQTopicToken do the same.
    CS_RECORD_CALL("GetChecksumIndexesSynchronization({},{},{})", db, col, o.Timeout.count());
    return syncapi::ChecksumSynchronizationResponse{};
  }
  Result<syncapi::ChecksumSynchronizationResponse> GetChecksumShardSynchronization(
      const Context&, const std::string& db, const std::string& col, int64_t shard,
      const syncapi::ChecksumSynchronizationRequestOptions& o) override {
    CS_RECORD_CALL("GetChecksumShardSynchronization({},{},{},{})", db, col, shard, o.Timeout.count());
    return syncapi::ChecksumSynchronizationResponse{};
  }
  Result<syncapi::ChecksumSynchronizationResponse> GetChecksumViewSynchronization(
      const Context&, const std::string& db, const std::string& view,
      const syncapi::ChecksumSynchronizationRequestOptions& o) override {
    CS_RECORD_CALL("GetChecksumViewSynchronization({},{},{})", db, view, o.Timeout.count());
    return syncapi::ChecksumSynchronizationResponse{};
  }
  Result<syncapi::ClusterConfiguration> GetClusterConfiguration(const Context&) override {
    CS_RECORD_CALL("GetClusterConfiguration()");
    return clusterConfiguration;
  }
  Result<syncapi::DataCentersResponse> GetDataCentersInfo(const Context&) override {
    CS_RECORD_CALL("GetDataCentersInfo()");
    return syncapi::DataCentersResponse{};
  }
  Result<syncapi::DirectMQTopicEndpoint> GetDirectMQTopicEndpoint(const Context&, const std::string& ch,
                                                                  const std::string& db, const std::string& col,
                                                                  uint64_t shard) override {
    CS_RECORD_CALL("GetDirectMQTopicEndpoint({},{},{},{})", ch, db, col, shard);
    return syncapi::DirectMQTopicEndpoint{};
  }
  Result<syncapi::Endpoint> GetEndpoints(const Context&, bool internal) override {
    CS_RECORD_CALL("GetEndpoints({})", internal);
    return endpoints;
  }
  Result<syncapi::Endpoint> GetLeaderEndpoint(const Context&) override {
    // Answers an empty endpoint; the endpoints field serves GetEndpoints alone.
    CS_RECORD_CALL("GetLeaderEndpoint()");
    return syncapi::Endpoint{};
  }
  Result<syncapi::MessageTimeoutInfo> GetMessageTimeout(const Context&) override {
    CS_RECORD_CALL("GetMessageTimeout()");
    return syncapi::MessageTimeoutInfo{};
  }
  Result<syncapi::SynchronizationBarrierStatus> GetSynchronizationBarrierStatus(const Context&) override {
    CS_RECORD_CALL("GetSynchronizationBarrierStatus()");
    return barrierStatus;
  }
  // Runs inside Health before it answers (set before serving).
  std::function<void(const Context&)> on_health;
  corvanesync::Status Health(const Context& ctx) override {
    Keep(ctx);
    // The hook runs after the context is kept and before the call is logged. While it blocks,
    // LastContext already has this request's context, but "Health()" is not yet in the log.
    // Calling an empty std::function would throw, hence the check.
    if (on_health) on_health(ctx);
    CS_RECORD_CALL("Health()");
    return Ok();
  }
  Result<bool> IsChannelRelevant(const Context&, const std::string& ch) override {
    CS_RECORD_CALL("IsChannelRelevant({})", ch);
    // Every channel counts as relevant; a test can make the call fail but cannot obtain false.
    return true;
  }
  Result<std::vector<syncapi::MasterInfo>> Masters(const Context&) override {
    CS_RECORD_CALL("Masters()");
    return std::vector<syncapi::MasterInfo>{};
  }
  corvanesync::Status OutgoingResetShardSynchronization(const Context&, const std::string& id, const std::string& db,
                                                        const std::string& col, int64_t shard,
                                                        const std::string& control, const std::string& data) override {
    CS_RECORD_CALL("OutgoingResetShardSynchronization({},{},{},{},{},{})", id, db, col, shard, control, data);
    return Ok();
  }
  Result<syncapi::OutgoingSynchronizationResponse> OutgoingSynchronization(
      const Context&, const syncapi::OutgoingSynchronizationRequest& in) override {
    CS_RECORD_CALL("OutgoingSynchronization({})", J(in));
    return syncapi::OutgoingSynchronizationResponse{};
  }
  corvanesync::Status OutgoingSynchronizeShard(const Context&, const std::string& id, const std::string& db,
                                               const std::string& col, int64_t shard,
                                               const syncapi::OutgoingSynchronizeShardRequest& in) override {
    CS_RECORD_CALL("OutgoingSynchronizeShard({},{},{},{},{})", id, db, col, shard, J(in));
    return Ok();
  }
  corvanesync::Status OutgoingSynchronizeShardStatus(const Context&,
                                                     const syncapi::ShardStatusEntries& entries) override {
    CS_RECORD_CALL("OutgoingSynchronizeShardStatus({})", J(entries));
    return Ok();
  }
  Result<syncapi::WorkerRegistrationResponse> RegisterWorker(const Context&, const std::string& endpoint,
                                                             const std::string& token, const std::string& host,
                                                             const std::string& affinity) override {
    // Four strings could be swapped without a type error. The entry keeps the parameter order, so
    // a mix-up in the handler shows.
    CS_RECORD_CALL("RegisterWorker({},{},{},{})", endpoint, token, host, affinity);
    return syncapi::WorkerRegistrationResponse{};
  }
  Result<syncapi::WorkerRegistration> RegisteredWorker(const Context&, const std::string& id) override {
    CS_RECORD_CALL("RegisteredWorker({})", id);
    return syncapi::WorkerRegistration{};
  }
  Result<std::vector<syncapi::WorkerRegistration>> RegisteredWorkers(const Context&) override {
    CS_RECORD_CALL("RegisteredWorkers()");
    return std::vector<syncapi::WorkerRegistration>{};
  }
  Result<syncapi::DirectMQToken> RenewDirectMQToken(const Context&, const std::string& token) override {
    CS_RECORD_CALL("RenewDirectMQToken({})", token);
    return syncapi::DirectMQToken{};
  }
  corvanesync::Status ResetShardSynchronization(const Context&, const std::string& db, const std::string& col,
                                                int64_t shard) override {
    CS_RECORD_CALL("ResetShardSynchronization({},{},{})", db, col, shard);
    return Ok();
  }
  corvanesync::Status SetMessageTimeout(const Context&, Duration timeout) override {
    CS_RECORD_CALL("SetMessageTimeout({})", timeout.count());
    return Ok();
  }
  Result<syncapi::SyncInfo> Status(const Context& ctx, const syncapi::GetSyncStatusDetails& details) override {
    Keep(ctx);
    // details is written by its own String(), not as JSON. The answer below is the lower-case
    // member status.
    CS_RECORD_CALL("Status({})", details.String());
    return status;
  }
  corvanesync::Status Synchronize(const Context&, const syncapi::SynchronizationRequest& in) override {
    CS_RECORD_CALL("Synchronize({})", J(in));
    return Ok();
  }
  corvanesync::Status SynchronizeShard(const Context&, const std::string& db, const std::string& col,
                                       int64_t shard) override {
    CS_RECORD_CALL("SynchronizeShard({},{},{})", db, col, shard);
    return Ok();
  }
  corvanesync::Status SynchronizeShardStatus(const Context&, const syncapi::ShardStatusEntries& entries) override {
    CS_RECORD_CALL("SynchronizeShardStatus({})", J(entries));
    return Ok();
  }
  Result<syncapi::TaskInfo> Task(const Context&, const std::string& id) override {
    CS_RECORD_CALL("Task({})", id);
    // Answers an empty task whatever the id, so a test that needs an unknown one has to use
    // failCall.
    return syncapi::TaskInfo{};
  }
  corvanesync::Status TaskCompleted(const Context&, const std::string& id,
                                    const syncapi::TaskCompletedRequest& info) override {
    CS_RECORD_CALL("TaskCompleted({},{})", id, J(info));
    return Ok();
  }
  Result<std::vector<syncapi::TaskInfo>> Tasks(const Context&) override {
    CS_RECORD_CALL("Tasks()");
    return std::vector<syncapi::TaskInfo>{};
  }
  Result<std::vector<syncapi::TaskInfo>> TasksByChannel(const Context&, const std::string& ch) override {
    CS_RECORD_CALL("TasksByChannel({})", ch);
    return std::vector<syncapi::TaskInfo>{};
  }
  corvanesync::Status UnregisterWorker(const Context&, const std::string& id) override {
    CS_RECORD_CALL("UnregisterWorker({})", id);
    return Ok();
  }
  corvanesync::Status UpdateIncomingSynchronizationStatus(
      const Context&, const syncapi::UpdateIncomingSynchronizationStatusRequest& in) override {
    CS_RECORD_CALL("UpdateIncomingSynchronizationStatus({})", J(in));
    return Ok();
  }
  corvanesync::Status UpdateMessageQueue(const Context&, const syncapi::UpdateMQConfigRequest& in) override {
    CS_RECORD_CALL("UpdateMessageQueue({})", J(in));
    return Ok();
  }

 private:
  // Separate from the log's mutex and not held together with it: Keep has let go before the macro
  // logs.
  std::mutex ctx_mu_;
  // Background until the first kept call, so LastContext has a context to return even before one.
  Context last_ctx_ = Background();
};

// Plays a sync worker with the same macro and failure fields as RecordingMaster. No member is
// called Status here, so the type needs no qualification, and no context is kept.
class RecordingWorker final : public WorkerAPI {
 public:
  CallLog log;
  Error fail;
  // As RecordingMaster's.
  std::function<Error(const std::string& call)> failCall;
  // The token IsDirectMQTokenValid accepts for every channel.
  std::string channel_token;

  Status CommitDirectMQMessage(const Context& ctx, const std::string& ch, int64_t off) override {
    CS_RECORD_CALL("CommitDirectMQMessage({},{},{})", ch, off, Who(ctx));
    return Ok();
  }
  Result<std::vector<syncapi::DirectMQMessage>> GetDirectMQMessages(const Context& ctx,
                                                                    const std::string& ch) override {
    CS_RECORD_CALL("GetDirectMQMessages({},{})", ch, Who(ctx));
    return std::vector<syncapi::DirectMQMessage>{};
  }
  Status Configure(const Context&, const std::string& secret) override {
    CS_RECORD_CALL("Configure({})", secret);
    return Ok();
  }
  Status Health(const Context&) override {
    CS_RECORD_CALL("Health()");
    return Ok();
  }
  bool IsDirectMQTokenValid(const std::string& ch, const std::string& token) override {
    // The result is a bool, so the macro with its error returns does not fit: fail and failCall
    // have no effect here. The entry names the channel alone and leaves the token out.
    log.Add(fmt::format("IsDirectMQTokenValid({})", ch));
    // An unset channel_token refuses everything; without the first test an empty token would equal
    // it and be accepted.
    return !channel_token.empty() && token == channel_token;
  }
  Status SetDirectMQTopicToken(const Context&, const std::string& ch, const std::string& token, Duration ttl) override {
    CS_RECORD_CALL("SetDirectMQTopicToken({},{},{})", ch, token, ttl.count());
    return Ok();
  }
  Status StartTask(const Context&, const syncapi::StartTaskRequest& data) override {
    CS_RECORD_CALL("StartTask({})", J(data));
    return Ok();
  }
  Status StopTask(const Context&, const std::string& id) override {
    CS_RECORD_CALL("StopTask({})", id);
    return Ok();
  }
#undef CS_RECORD_CALL
};

// A server serving on loopback on its own thread until destroyed.
class RunningServer {
 public:
  // Waits until the server listens or Run has given up. The outcome of the wait is dropped, so a
  // test checks listening() first and can ask Failure() for the reason.
  RunningServer(ServerDependencies deps, ServerConfig config) {
    // Port 0 lets the system choose a free port, so the servers of several tests can run side by
    // side.
    if (config.Address.empty()) config.Address = "127.0.0.1:0";
    server_ = NewServer(std::move(deps), std::move(config));
    thread_ = std::jthread([this] {
      // result_ is written before done_ is set. Failure reads it only after seeing done_, and Stop
      // only after the join, so neither meets a half-written status.
      result_ = server_->Run(ctx_.ctx());
      done_.store(true);
    });
    // Run fails before listening on bad settings; the address stays empty.
    (void)testutil::Eventually([this] { return !server_->Address().empty() || done_.load(); });
  }
  ~RunningServer() { (void)Stop(); }

  // Ends Run and returns its outcome.
  Status Stop() {
    // Cancelling comes first, as the join would otherwise wait for a Run that has no reason to
    // end. A second call, such as the destructor's after a test's own, finds the thread already
    // joined and returns the same result.
    ctx_.cancel()();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  std::string Url(std::string_view target, bool tls = false) const {
    return fmt::format("{}://{}{}", tls ? "https" : "http", server_->Address(), target);
  }
  // The address is not cleared when Run ends, so this stays true after Stop.
  bool listening() const { return !server_->Address().empty(); }
  // Why Run ended early, for a test that finds the server not listening.
  std::string Failure() const { return done_.load() && !result_ ? result_.error().Message() : std::string(); }
  // A connection handed over inside the process (Server::Connect).
  Result<os::UniqueFd> Connect() { return server_->Connect(); }

 private:
  ScopedContext ctx_{WithCancel(Background())};
  std::unique_ptr<Server> server_;
  Status result_ = Ok();
  std::atomic<bool> done_ = false;
  // Declared last because its function uses the members above: they are constructed before it can
  // start and destroyed after it.
  std::jthread thread_;
};

// Sends one request and returns the answer; fails the test's expectations
// through the returned error only.
inline Result<http::Response> Send(http::Transport& t, std::string method, std::string url, std::string body = {},
                                   http::Header header = {}) {
  // Background sets no deadline, so a handler that blocks can hold the caller until the connection
  // ends. Redirects are not followed, so a test sees the server's own answer and not that of the
  // redirect's target.
  return t.Do(Background(), {.method = std::move(method),
                             .url = std::move(url),
                             .header = std::move(header),
                             .body = std::move(body),
                             .redirect = http::RedirectPolicy::kDontFollow});
}

}  // namespace corvanesync::server::testing
