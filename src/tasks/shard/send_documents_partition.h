// The documents of one chunk, delivered in as many data messages (5003) as
// the DB server's answers make: each GetNextPartition fetches the wanted
// documents from the count delivered so far on, as many as the server puts
// in one answer.
//
// Belongs to the one call that sends the answer; nothing here locks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/logging/logger.h"
#include "cluster/access/key_exchange.h"
#include "queue/partitioner.h"

namespace corvanesync::shard {

class DocumentsPartition final : public queue::Partitioner {
 public:
  int ChunkIndex = 0;
  // Positions of the wanted documents in the chunk's key list.
  std::vector<int> ChunkIndices;
  std::string ChunkLow;
  int ChunkSize = 0;
  std::shared_ptr<const access::KeyExchange> KeyExchange;
  // The key-revision entries of the wanted documents, in the order of
  // ChunkIndices.
  access::KeyRevPairs KeyRevPairs;
  logging::Logger Log;
  std::string ActionID;
  std::string ReceiverID;
  // The sender state the messages carry.
  int State = 0;
  std::string TaskID;

  // A failed request is an error to try again; an answer that does not fit
  // the wanted documents ends the answer with a permanent error, which
  // every later call repeats. After the last message: none.
  Result<std::unique_ptr<queue::DataMessage>> GetNextPartition(const Context& ctx) override;
  bool IsFinished() const override { return finished_; }

 private:
  int offset_ = 0;  // documents delivered so far
  bool finished_ = false;
  Error errPermanent_;
};

}  // namespace corvanesync::shard
