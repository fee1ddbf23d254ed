// What a sending state machine publishes one answer from: a source of data
// messages that the answer is cut into, taken one at a time so that only
// one partition of a large answer is in memory at once.
//
// A partitioner belongs to the one call that sends its answer; nothing
// here locks.
#pragma once

#include <memory>

#include "base/errors/error.h"
#include "base/runtime/context.h"
#include "queue/message.h"

namespace corvanesync::queue {

class Partitioner {
 public:
  virtual ~Partitioner() = default;
  // The next message of the answer. An error marked permanent
  // (retry::Permanent) ends the answer; any other may be tried again.
  virtual Result<std::unique_ptr<DataMessage>> GetNextPartition(const Context& ctx) = 0;
  // Whether the message last handed out was the answer's last.
  virtual bool IsFinished() const = 0;
};

// An answer of one ready message.
class OnePartition final : public Partitioner {
 public:
  explicit OnePartition(std::unique_ptr<DataMessage> msg) : msg_(std::move(msg)) {}
  // The message, once; null afterwards.
  Result<std::unique_ptr<DataMessage>> GetNextPartition(const Context&) override { return std::move(msg_); }
  bool IsFinished() const override { return true; }

 private:
  std::unique_ptr<DataMessage> msg_;
};

}  // namespace corvanesync::queue
