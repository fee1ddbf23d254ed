/*
 * Turns one chunk's documents into successive data messages, carrying its progress in offset_ and
 * finished_ between calls.
 */
#include "tasks/shard/send_documents_partition.h"

#include "base/retry/retry.h"
#include "tasks/shard/messages.h"

namespace corvanesync::shard {

Result<std::unique_ptr<queue::DataMessage>> DocumentsPartition::GetNextPartition(const Context& ctx) {
  if (finished_) {
    if (errPermanent_) return Fail(retry::Permanent(errPermanent_));
    return nullptr;
  }
  auto [piece, st] =
      KeyExchange->DocumentsByOffset(ctx, KeyRevPairs, ChunkSize, ChunkLow, ChunkIndex, ChunkIndices, offset_);
  if (!st) {
    // Neither offset_ nor finished_ has moved yet, so the next call asks for the same documents
    // again.
    if (!piece.finished) return Fail(st.error());
    finished_ = true;
    errPermanent_ = st.error();
    return Fail(retry::Permanent(errPermanent_));
  }
  // Answers of 40 and then 25 documents move the offset from 0 to 40 to 65, which is also the
  // total logged at the end.
  offset_ += static_cast<int>(piece.documents.size());
  finished_ = piece.finished;
  auto payload = std::make_shared<DocumentsResponseMessage>();
  payload->Documents = std::move(piece.documents);
  payload->KeyRevPairs = std::move(piece.keyRevPairs);
  payload->ChunkSize = ChunkSize;
  auto msg = queue::NewDataMessage(TaskID, ReceiverID, ActionID, State, std::move(payload));
  auto ev = Log.Debug();
  ev.Int("type", DataTypeDocuments).Str("action", ActionID);
  if (finished_) ev.Int("documents", offset_);
  ev.Msg("publishing documents partition message");
  return msg;
}

}  // namespace corvanesync::shard
