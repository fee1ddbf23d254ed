/*
 * Builds the sync worker from a checked configuration and answers the calls that reach it through
 * its API. Each API operation first tests the flag that RunningPhase sets and clears, then passes
 * the call to the task service, the direct queue service or the cluster. The cluster and the local
 * queue are read without a lock, because they are written only before that phase. The identity
 * given by the master can change while others read it, so it has its own lock.
 */
#include "worker/worker.h"

#include <string_view>

#include <fmt/format.h>

#include "base/hostid/hostid.h"
#include "base/utils/random_text.h"
#include "syncapi/errors.h"

namespace corvanesync::syncworker {

namespace {

// Wraps the shared error instead of making a new one, so callers can still recognize the status
// beneath the message.
Error serviceUnavailable(std::string_view message) { return errors::Wrap(syncapi::ServiceUnavailableError(), message); }

}  // namespace

// Created on first use and kept for the life of the program, so the returned reference stays
// valid.
const Error& ErrRegistrationHasChanged() {
  static const Error err = errors::New("Registration returned by master has changed");
  return err;
}

// The checks are made only here; the constructor takes any configuration, even an empty one. An
// endpoint is tested for emptiness before validity, so a missing one gets its own message.
Result<std::unique_ptr<SyncWorker>> NewSyncWorker(SyncWorkerDependencies deps, SyncWorkerConfig config, Clock& clock) {
  if (config.MasterEndpoint.IsEmpty()) return Fail(errors::New("Master endpoint not set"));
  if (Status st = config.MasterEndpoint.Validate(); !st) {
    return Fail(errors::New(fmt::format("Invalid master endpoint: {}", st.error().Message())));
  }
  if (config.MyEndpoint.empty()) return Fail(errors::New("Own endpoint not set"));
  // The worker's own address is a single string, wrapped as a list of one to pass the same
  // validation as the master's.
  if (Status st = syncapi::Endpoint{config.MyEndpoint}.Validate(); !st) {
    return Fail(errors::New(fmt::format("Invalid server endpoint: {}", st.error().Message())));
  }
  return std::make_unique<SyncWorker>(std::move(deps), std::move(config), clock);
}

// The task service reads its capacity from the member, as the parameter has been moved from by
// then. This needs config_ to stay declared before tasks_.
SyncWorker::SyncWorker(SyncWorkerDependencies deps, SyncWorkerConfig config, Clock& clock)
    : deps_(std::move(deps)),
      config_(std::move(config)),
      masterAuthToken_(utils::RandomAlphanumeric(20)),
      hostID_(hostid::GetHostID()),
      directMQ_(clock),
      tasks_(config_.MaxInitialSyncTasks) {
  if (deps_.LogService) {
    workerLog_ = deps_.LogService->MustGetLogger("worker");
    registrationLog_ = deps_.LogService->MustGetLogger("worker.registration");
  }
}

// Returns a copy, so the caller holds nothing that the lock guards.
std::string SyncWorker::WorkerID() const {
  std::shared_lock lock(registration_.mutex);
  return registration_.workerID;
}

int64_t SyncWorker::ServerID() const {
  std::shared_lock lock(registration_.mutex);
  return registration_.serverID;
}

// Gives an error instead of a null pointer while configuration has not yet set the cluster.
Result<ClusterPtr> SyncWorker::getCluster() const {
  if (!cluster_) return Fail(serviceUnavailable("cluster not yet configured"));
  return cluster_;
}

Result<MessageQueuePtr> SyncWorker::getLocalMQ() const {
  if (!localMQ_) return Fail(serviceUnavailable("message queue not yet configured"));
  return localMQ_;
}

Result<MessageQueuePtr> SyncWorker::createRemoteMQ(const Context& ctx, const syncapi::Endpoint& endpoints,
                                                   const syncapi::TLSAuthentication& auth) {
  // Only the queue's endpoints and authentication are filled in; the creator's callback sees
  // defaults in every other field.
  syncapi::WorkerConfiguration config;
  config.MessageQueue.Endpoints = endpoints;
  config.MessageQueue.Authentication = auth;
  auto mq = CS_TRY_WRAP(deps_.CreateRemoteMessageQueue(ctx, config, clientCache_), "CreateRemoteMessageQueue failed");
  return mq;
}

// Tested once, on entry: a call that has passed it goes on even if the phase ends meanwhile.
Status SyncWorker::checkRunning() const {
  if (running_.load() != 1) return Fail(serviceUnavailable("worker not in running phase"));
  return Ok();
}

Status SyncWorker::Health(const Context&) { return checkRunning(); }

Status SyncWorker::StartTask(const Context& ctx, const syncapi::StartTaskRequest& request) {
  CS_CHECK(checkRunning());
  return tasks_.StartTask(ctx, request);
}

Status SyncWorker::StopTask(const Context& ctx, const std::string& taskID) {
  CS_CHECK(checkRunning());
  return tasks_.StopTask(ctx, taskID);
}

Status SyncWorker::Configure(const Context&, const std::string& jwtSecret) {
  CS_CHECK(checkRunning());
  // Used without a null check, so the cluster must be set before the running phase begins.
  cluster_->SetJWTSecret(jwtSecret);
  workerLog_.Info().Msg("JWT cluster secret has been changed");
  return Ok();
}

Status SyncWorker::SetDirectMQTopicToken(const Context&, const std::string& topic, const std::string& token,
                                         Duration ttl) {
  CS_CHECK(checkRunning());
  directMQ_.SetDirectMQTopicToken(topic, token, ttl);
  return Ok();
}

Result<std::vector<syncapi::DirectMQMessage>> SyncWorker::GetDirectMQMessages(const Context& ctx,
                                                                              const std::string& topic) {
  CS_CHECK(checkRunning());
  return CS_TRY(directMQ_.GetDirectMQMessages(ctx, topic));
}

Status SyncWorker::CommitDirectMQMessage(const Context& ctx, const std::string& topic, int64_t offset) {
  CS_CHECK(checkRunning());
  CS_CHECK(directMQ_.CommitDirectMQMessage(ctx, topic, offset));
  return Ok();
}

// Has no error to return, so a wrong token and a worker outside its running phase look the same to
// the caller.
bool SyncWorker::IsDirectMQTokenValid(const std::string& topic, const std::string& token) {
  return running_.load() == 1 && directMQ_.IsDirectMQTokenValid(topic, token);
}

}  // namespace corvanesync::syncworker
