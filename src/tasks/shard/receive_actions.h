// The receive-side actions: during the key-chunk comparison every source
// chunk that no local chunk equals is handed to an action, which asks the
// sender over the control channel for what it needs about that chunk and,
// when the answer arrives on the data channel, writes documents into the
// target collection and removes local documents the source no longer has.
//
// - actionCompareAllKeysOfChunk (1002 -> 5002): the chunk overlaps local
//   chunks; compares keys and revisions, removes surplus local documents
//   and adds an actionUpdateDocs for missing or changed ones.
// - actionAdditionOfAllDocumentsOfChunk (1003 -> 5003): nothing local
//   overlaps the chunk; writes all its documents.
// - actionUpdateDocs (1004 -> 5003): writes the documents at given
//   positions of the chunk's key list.
//
// The actionRegistry of a receive-shard state machine holds the actions
// whose answers are awaited, keyed by action ID (8 random letters or
// digits, "_" and the registry's running counter). A documents answer may
// come in several partitions; each is written as it comes and only the one
// marked "lastPart" ends the action.
//
// Nothing here locks: every call runs under the owning state machine's
// lock (its step loop or its message handler). Writes and removals block
// on the local cluster for up to their time budgets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/logging/logger.h"
#include "base/retry/retry.h"
#include "base/runtime/context.h"
#include "cluster/access/key_exchange.h"
#include "cluster/access/replication.h"
#include "cluster/access/restorer.h"
#include "queue/message.h"
#include "tasks/shard/messages.h"

namespace corvanesync::shard {

class receiveStateMachine;

// What processing an answer gave: whether the target collection changed,
// whether the machine must start over, and a reason that fails the shard.
// `status` carries the error; the flags and reason mean something only
// with an error, except `dataChanged`.
struct actionResult {
  bool dataChanged = false;
  bool restartWanted = false;
  std::string failedReason;
  Status status = Ok();
};

// The total time budget for writing one answer's documents.
inline constexpr Duration restoreDocumentsTimeout = std::chrono::seconds(1800);
// A write slower than this is reported.
inline constexpr Duration slowRestoreDuration = std::chrono::seconds(120);

// One attempt of writing `docs` under `keys` through `restorer`, for
// retry::RetryWithContext: conflicts, precondition failures and
// external-storage errors are marked permanent (retrying cannot help);
// other failures are logged and given back for another attempt. `label`
// names the caller in errors ("RestoreDocuments failed for <label>").
// Borrows everything; the caller keeps it alive while the retry runs.
retry::Func GetRestoreFunc(const access::Restorer& restorer, const access::Collection& col,
                           const std::vector<std::string>& keys, const std::vector<json::RawMessage>& docs,
                           std::string label, const logging::Logger& log, Clock& clock);

// What comparing a chunk's source keys with the local keys found.
struct keysComparison {
  // Positions in the source pairs of keys missing locally or with another
  // revision, ascending.
  std::vector<int> updateIndices;
  // Local keys the source lacks: those within the chunk's range, and those
  // outside it that no source chunk holds (another chunk's action decides
  // about the rest). No order.
  std::vector<std::string> removeDocIDs;
};

// `local` maps each local key of the overlapping chunks to its revision.
// `remote` must be well formed: every pair holds a key and a revision.
keysComparison compareKeys(std::map<std::string, std::string> local, const std::vector<KeyRevPair>& remote,
                           const access::KeysChunk& masterChunk, const access::KeysChunkList& masterChunks);

// Fails on the first pair with fewer than `minEntries` texts, naming its
// position: a peer's malformed answer.
Status checkKeyRevPairs(const std::vector<KeyRevPair>& pairs, std::size_t minEntries);

class action {
 public:
  virtual ~action() = default;
  // The record an answer is decoded into; never null.
  virtual std::shared_ptr<queue::DataBuilder> GetDataResponse() = 0;
  virtual const logging::Logger& GetLogger() const = 0;
  // Keeps `log`, with the action's component name added.
  virtual void Initialize(const logging::Logger& log, const std::string& actionID) = 0;
  // Handles one complete answer (or partition of one).
  virtual actionResult Process(const Context& ctx) = 0;
  // Publishes the action's request under `actionID`.
  virtual Status PublishControlMessage(const Context& ctx, const std::string& actionID) = 0;
};

class actionRegistry {
 public:
  // Names `a`, keeps it and publishes its request; when publishing fails
  // the action is dropped and the error returned.
  Status Add(const Context& ctx, std::unique_ptr<action> a, const logging::Logger& log);
  // Hands one received 5002 or 5003 envelope to its action.
  actionResult ProcessDataMessage(const Context& ctx, const queue::HeaderMessage& header);
  std::size_t Pending() const { return pendingActions_.size(); }
  // Forgets every pending action.
  void Clear() { pendingActions_.clear(); }

 private:
  struct pendingActionState {
    std::unique_ptr<action> act;
    queue::DataMessage message;    // the reassembly of the answer
    bool messageReceived = false;  // a complete answer awaits processing
  };

  int64_t idCounter_ = 0;
  std::map<std::string, pendingActionState> pendingActions_;
};

// The fields and request publication the three actions share.
class chunkAction : public action {
 public:
  chunkAction(receiveStateMachine& sm, access::KeysChunk masterChunk, int masterChunkIndex)
      : sm_(sm), masterChunk_(std::move(masterChunk)), masterChunkIndex_(masterChunkIndex) {}

  const logging::Logger& GetLogger() const override { return log_; }
  void Initialize(const logging::Logger& log, const std::string& actionID) override;
  Status PublishControlMessage(const Context& ctx, const std::string& actionID) override;

 protected:
  virtual std::string_view componentName() const = 0;
  // The request's payload.
  virtual std::shared_ptr<queue::DataBuilder> newRequest() const = 0;
  // A request of type T about this action's chunk.
  template <class T>
  std::shared_ptr<T> chunkRequest() const {
    auto r = std::make_shared<T>();
    r->Chunk = masterChunk_;
    r->ChunkIndex = masterChunkIndex_;
    return r;
  }
  // Opens the target collection and takes its restorer, once per action:
  // every partition of its answer is written through the same ones (two
  // coordinator requests saved per partition). Failures are returned with
  // both flags clear; the next call tries again.
  struct target {
    access::Collection col;
    std::shared_ptr<const access::Restorer> restorer;
  };
  Result<const target*> openTarget(const Context& ctx);
  // Writes the answer's documents; `someDocs` labels an actionUpdateDocs.
  actionResult restoreDocuments(const Context& ctx, const DocumentsResponseMessage& response, bool someDocs);

  receiveStateMachine& sm_;
  const access::KeysChunk masterChunk_;
  const int masterChunkIndex_;
  logging::Logger log_;
  std::optional<target> target_;  // once openTarget succeeded
};

class actionCompareAllKeysOfChunk final : public chunkAction {
 public:
  actionCompareAllKeysOfChunk(receiveStateMachine& sm, access::KeysChunk masterChunk, int masterChunkIndex,
                              access::KeysChunkList masterChunks, access::KeysChunkList localChunks,
                              std::vector<int> localChunkIndices);

  std::shared_ptr<queue::DataBuilder> GetDataResponse() override { return response_; }
  actionResult Process(const Context& ctx) override;

 private:
  std::string_view componentName() const override { return "actionCompareAllKeysOfChunk"; }
  std::shared_ptr<queue::DataBuilder> newRequest() const override;
  // Reads the local keys and compares them with the answer's, once.
  actionResult checkKeys(const Context& ctx);
  actionResult removeDocuments(const Context& ctx);

  const access::KeysChunkList masterChunks_;
  const access::KeysChunkList localChunks_;
  const std::vector<int> localChunkIndices_;
  bool keysChecked_ = false;
  std::vector<int> updateIndices_;
  std::vector<std::string> removeDocIDs_;
  std::shared_ptr<ChunkKeysResponseMessage> response_ = std::make_shared<ChunkKeysResponseMessage>();
};

class actionAdditionOfAllDocumentsOfChunk final : public chunkAction {
 public:
  using chunkAction::chunkAction;

  std::shared_ptr<queue::DataBuilder> GetDataResponse() override { return response_; }
  actionResult Process(const Context& ctx) override;

 private:
  std::string_view componentName() const override { return "actionAdditionOfAllDocumentsOfChunk"; }
  std::shared_ptr<queue::DataBuilder> newRequest() const override;

  std::shared_ptr<DocumentsResponseMessage> response_ = std::make_shared<DocumentsResponseMessage>();
};

class actionUpdateDocs final : public chunkAction {
 public:
  actionUpdateDocs(receiveStateMachine& sm, access::KeysChunk masterChunk, int masterChunkIndex,
                   std::vector<int> documentIndices)
      : chunkAction(sm, std::move(masterChunk), masterChunkIndex), documentIndices_(std::move(documentIndices)) {}

  std::shared_ptr<queue::DataBuilder> GetDataResponse() override { return response_; }
  actionResult Process(const Context& ctx) override;

 private:
  std::string_view componentName() const override { return "actionAdditionOfSomeDocumentsOfChunk"; }
  std::shared_ptr<queue::DataBuilder> newRequest() const override;

  const std::vector<int> documentIndices_;
  std::shared_ptr<DocumentsResponseMessage> response_ = std::make_shared<DocumentsResponseMessage>();
};

}  // namespace corvanesync::shard
