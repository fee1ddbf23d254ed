// What the synchronization service (synchronization_service.h) asks of the
// task service and of the message-queue service: narrow operation sets, so
// that the service can be tested against stand-ins and the two services do
// not see each other whole.
#pragma once

#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/runtime/context.h"
#include "master/task_registry.h"
#include "syncapi/direct_mq.h"
#include "syncapi/mq_config.h"
#include "syncapi/task_records.h"

namespace corvanesync::syncmaster {

// The task service (task_service.h).
class synchronizationTaskAPI {
 public:
  virtual ~synchronizationTaskAPI() = default;
  virtual Status CancelTask(const Context& ctx, const std::string& taskID) = 0;
  virtual Result<std::string> RegisterTask(const Context& ctx, const syncapi::TaskData& task) = 0;
  virtual std::vector<syncapi::TaskInfo> Tasks(const std::vector<TaskPredicate>& predicates = {}) const = 0;
  // Returns once the task has a worker; fails when the task is unknown,
  // when ctx ends, or after a bounded wait.
  virtual Status WaitUntilTaskAssigned(const Context& ctx, const std::string& taskID) = 0;
};

// The message-queue service (mq_service.h).
class synchronizationMQAPI {
 public:
  virtual ~synchronizationMQAPI() = default;
  // The local queue's configuration for a peer, with a new client token.
  virtual Result<syncapi::MessageQueueConfigExt> CreateMessageQueueConfig(const Context& ctx) = 0;
  // The client token of a configuration handed out earlier, living a full
  // token lifetime from now; 404 for an unknown token, 400 for an expired
  // one.
  virtual Result<syncapi::DirectMQToken> RenewDirectMQToken(const Context& ctx, const std::string& token) = 0;
  // The client tokens of configurations handed out earlier that are
  // still valid (a token cloned from one is not among them).
  virtual std::vector<std::string> ValidTokensWithoutParent() = 0;
  // A new topic, `prefix` and random letters and digits, created and
  // registered; its name.
  virtual Result<std::string> CreateMessageQueueTopic(const Context& ctx, const std::string& prefix) = 0;
  // Creates and registers the topic unless it is registered already.
  virtual Status EnsureMessageQueueTopic(const Context& ctx, const std::string& topic) = 0;
};

}  // namespace corvanesync::syncmaster
