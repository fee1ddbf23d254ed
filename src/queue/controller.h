// What a shard task drives in its state machine. The send-shard and the
// receive-shard machines implement these; the task's concurrent members
// (its subscription loop, shard monitor, collection watcher and status
// loop) call them.
//
// Every operation is safe from any thread: a machine serializes them under
// its own lock, which it holds for the whole of a step or of one message's
// processing (publications and database calls included), so a call may
// block while a step runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/errors/error.h"
#include "base/runtime/clock.h"
#include "base/runtime/context.h"
#include "queue/message.h"
#include "syncapi/shard_status.h"

namespace corvanesync::access {
class Client;
}

namespace corvanesync::queue {

class Controller {
 public:
  virtual ~Controller() = default;

  // Moves the machine to `state`. With the failed state, a non-empty
  // `reason` becomes the failure reason the machine reports and sends.
  virtual void ChangeState(int state, std::string reason) = 0;

  // The shard's leader or the shard itself changed (the shard monitor
  // calls this with every change, and again every second while it fails).
  // `client` reaches the leader `dbServerID`; it may be null.
  virtual corvanesync::Status OnShardChanged(const Context& ctx, int shardIndex, const std::string& shardID,
                                             const std::string& dbServerID, std::shared_ptr<access::Client> client) = 0;

  // One control or data message from the peer, its envelope kept in the
  // header. Problems with the message are the machine's to handle (a
  // restart, a failure); nothing is returned.
  virtual void ProcessMessage(const Context& ctx, const HeaderMessage& header) = 0;

  // Runs the machine until it ends or `ctx` ends; blocks. At its end it
  // calls `cancelCtx`, which ends the task. `stateNotifierTrigger` is
  // called after every change of state.
  virtual void Run(const Context& ctx, CancelFunc cancelCtx, std::function<void()> stateNotifierTrigger) = 0;

  // The status the task reports to its master. (Members that return
  // corvanesync::Status spell it out: this name hides it in here.)
  virtual syncapi::SynchronizationStatus Status() = 0;
};

// The send side's machine, which also hears about its data topic and its
// collection.
class StateMachineShardController : public Controller {
 public:
  // Whether the machine's data topic can take more data; the task reads
  // the next control message only while it can.
  virtual bool CanTakeMoreData() = 0;
  // The collection was recreated under a new ID.
  virtual void OnCollectionIDChanged(const std::string& previousID, const std::string& currentID) = 0;
  // The collection has been missing since `since` for too long.
  virtual void OnCollectionNotFound(WallTime since) = 0;
};

}  // namespace corvanesync::queue
