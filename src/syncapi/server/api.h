// The operation sets that the sync REST server serves: what a sync master
// (`MasterAPI`) and a sync worker (`WorkerAPI`) do for their peers, the
// peers' sets of syncapi/peer_api.h with what only a serving peer answers.
// `StatusAPI` is how a worker reports shard status to its master.
//
// Every operation that reaches a peer takes the request's context first and
// returns its failure as an Error; a `syncapi::StatusError` cause keeps its
// HTTP status in the answer (400, 404, 412, 503, ...). Implementations must
// accept concurrent calls: the server calls them from one thread per
// request. The server never owns them.
#pragma once

#include "base/errors/error.h"
#include "base/runtime/context.h"
#include "syncapi/peer_api.h"
#include "syncapi/raw_answer.h"

namespace corvanesync::server {

class MasterAPI : public syncapi::MasterAPI {
 public:
  // Answers while the master serves (the health route).
  virtual corvanesync::Status Health(const Context& ctx) = 0;
  // What the fetch route answers on a master: GetDirectMQMessages as the
  // worker that holds the channel answers it, handed to `pass` as it
  // arrives, unread.
  virtual corvanesync::Status GetDirectMQMessagesRaw(const Context& ctx, const std::string& channelName,
                                                     const syncapi::RawAnswerSink& pass) = 0;
};

class WorkerAPI : public syncapi::WorkerAPI {
 public:
  // Answers while the worker serves (the health route).
  virtual Status Health(const Context& ctx) = 0;
  // Whether `token` is the unexpired token the master issued for the
  // channel; the direct-queue authenticator's only question. Must not block.
  virtual bool IsDirectMQTokenValid(const std::string& channelName, const std::string& token) = 0;
};

// The two send operations choose the delivery by their context: with none
// (null) the entry is held for the next batch, the latest entry of a shard
// replacing an earlier one; with a context it goes to the master now.
class StatusAPI {
 public:
  virtual ~StatusAPI() = default;
  virtual Status SendIncomingStatus(const Context* ctx,
                                    const syncapi::SynchronizationShardStatusRequestEntry& entry) = 0;
  virtual Status SendOutgoingStatus(const Context* ctx,
                                    const syncapi::SynchronizationShardStatusRequestEntry& entry) = 0;
  virtual Status UpdateSynchronizationStatus(const Context& ctx,
                                             const syncapi::UpdateIncomingSynchronizationStatusRequest& request) = 0;
};

}  // namespace corvanesync::server
