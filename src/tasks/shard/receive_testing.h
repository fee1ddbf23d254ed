// For the receive-shard tests: data messages as a sender would publish
// them, read back as the headers the task hands to its state machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "queue/message.h"
#include "syncapi/task_worker.h"

namespace corvanesync::shard::testing {

// Admits every task to the initial synchronization at once and validates
// every task; messages time out after an hour.
class AdmittingController final : public syncapi::TaskController {
 public:
  bool AddTaskToInitialSyncQueue(const std::string&) override { return true; }
  Duration GetMessageTimeout() override { return std::chrono::hours(1); }
  void RemoveTaskFromInitialSyncQueue(const std::string&) override {}
  Status ResetTask(const Context&, const std::string&, const std::string&, int64_t) override { return Ok(); }
  Status Validate(const Context&, const std::string&) override { return Ok(); }
};

// Plays the sending task: numbers its messages like a publisher.
class FakeSender {
 public:
  FakeSender(std::string senderID, std::string receiverID)
      : senderID_(std::move(senderID)), receiverID_(std::move(receiverID)) {}

  struct Options {
    bool lastPart = true;
    int senderState = 0;
    // Split the envelope into pieces of at most this many payload bytes.
    uint64_t pieceSize = 1 << 30;
  };

  // The headers of the message's pieces (one unless split), each with the
  // next counter.
  std::vector<queue::HeaderMessage> Pieces(std::shared_ptr<queue::DataBuilder> payload, const std::string& actionID,
                                           Options options) {
    auto m = queue::NewDataMessage(senderID_, receiverID_, actionID, options.senderState, std::move(payload));
    m->LastPart = options.lastPart;
    std::vector<queue::HeaderMessage> out;
    do {
      m->SetCounter(++counter);
      out.push_back(queue::CreateHeaderMessage(json::RawMessage(m->ChunkCreator(options.pieceSize).value())).value());
    } while (m->ChunkSent());
    return out;
  }
  queue::HeaderMessage Message(std::shared_ptr<queue::DataBuilder> payload, const std::string& actionID,
                               Options options) {
    auto pieces = Pieces(std::move(payload), actionID, options);
    EXPECT_EQ(pieces.size(), 1u);
    return pieces.front();
  }
  queue::HeaderMessage Message(std::shared_ptr<queue::DataBuilder> payload, const std::string& actionID = "") {
    return Message(std::move(payload), actionID, Options{});
  }

  int64_t counter = 0;

 private:
  std::string senderID_;
  std::string receiverID_;
};

}  // namespace corvanesync::shard::testing
