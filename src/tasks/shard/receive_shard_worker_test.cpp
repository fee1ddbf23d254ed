/*
 * Runs the task against a recording machine, a refusing queue and a real inventory monitor, and
 * checks how it starts, ends and cleans up. The queue grants no subscription, so no data message
 * reaches the machine; the tests steer the task by Stop, by the machine's end or by the error the
 * queue refuses with. Tests that start the runner thread join it before they read result_.
 */
#include "tasks/shard/receive_shard_worker.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/runtime/eventually.h"
#include "base/utils/defer.h"
#include "syncapi/errors.h"
#include "tasks/shard/receive_shard_fakes.h"

namespace corvanesync::shard {
namespace {

using testing::RecordingMachine;
using testing::RecordingStatusAPI;
using testing::RefusingQueue;
using testutil::Eventually;

syncapi::CommonConfig Config(bool excludeRootUser) {
  return {.TaskID = "task-1",
          .TaskData = std::make_shared<const syncapi::TaskData>(
              syncapi::TaskData{.Type = syncapi::TaskTypeReceiveShard,
                                .Channels = {.Data = "data-1", .Control = "control-1"},
                                .TargetID = "",
                                .Database = "sales",
                                .Collection = "orders",
                                .ShardIndex = 2}),
          .TaskController = nullptr,
          .Log = logging::NewLogger({}),
          .ServerID = 7,
          .ExcludeRootUserSync = excludeRootUser};
}

class ReceiveShardTask : public ::testing::Test {
 protected:
  // The default error is not a final one, so the subscription loop keeps retrying and the task
  // stays up until something else ends it. The task takes machine_ as it is at the call, so a test
  // that wants another machine replaces it first.
  std::unique_ptr<receiveShard> Task(bool excludeRootUser = false, Error subscribeError = errors::New("no topic")) {
    queue_ = std::make_shared<RefusingQueue>(subscribeError);
    return std::make_unique<receiveShard>(Config(excludeRootUser), machine_, monitor_, queue_, status_);
  }
  // Runs the task on a thread of its own; its result once it returned.
  void Start(receiveShard& task) {
    // result_ is written before the atomic returned_, so a thread that sees returned_ set may read
    // it. The task is held by reference and must live until runner_ has been joined.
    runner_ = std::jthread([this, &task] {
      result_ = task.Run();
      returned_ = true;
    });
  }
  // Whether the shard's registration is gone (registering it again works).
  bool Unregistered() {
    // Uses the same type, names and shard index 2 as Config; a change there must be repeated here.
    // A successful registration is undone at once, so the probe leaves the shard free.
    auto again = monitor_.Register(syncapi::TaskTypeReceiveShard, "sales", "orders", 2, false);
    if (!again) return false;
    monitor_.Unregister(syncapi::TaskTypeReceiveShard, "sales", "orders", 2);
    return true;
  }

  // Drives only the monitor: Task passes no clock, so the task itself runs on the real one.
  ManualClock clock_;
  cluster::inventoryMonitor monitor_{clock_};
  std::shared_ptr<RecordingMachine> machine_ = std::make_shared<RecordingMachine>();
  std::shared_ptr<RefusingQueue> queue_;
  RecordingStatusAPI status_;
  Status result_ = Ok();
  std::atomic<bool> returned_ = false;
  std::jthread runner_;
};

TEST_F(ReceiveShardTask, StopWithWaitReturnsAfterRunUnregisteredAndFinished) {
  auto task = Task();
  Start(*task);
  // Run registers the shard before it starts its members, so a running machine proves that the
  // registration was made.
  ASSERT_TRUE(Eventually([&] { return machine_->running.load(); }));
  EXPECT_FALSE(Unregistered());  // registered while it runs
  task->Stop(true);
  // Checked before the join on purpose: finished_ is set only after the shard was unregistered, so
  // the return of Stop is enough here.
  EXPECT_TRUE(Unregistered());
  runner_.join();
  EXPECT_TRUE(result_) << result_.error().Message();
  task->Stop(true);  // finished stays set
}

TEST_F(ReceiveShardTask, TheMachinesEndEndsTheTaskWithoutAnError) {
  auto task = Task();
  Start(*task);
  ASSERT_TRUE(Eventually([&] { return machine_->running.load(); }));
  machine_->End();
  ASSERT_TRUE(Eventually([&] { return returned_.load(); }));
  runner_.join();
  EXPECT_TRUE(result_) << result_.error().Message();
  EXPECT_TRUE(Unregistered());
}

TEST_F(ReceiveShardTask, AFailedPeerFailsTheMachineAndEndsTheTaskWithTheSubscriptionsError) {
  auto task = Task(false, syncapi::NewStatusError(404, "shard's status failed"));
  Start(*task);
  ASSERT_TRUE(Eventually([&] { return returned_.load(); }));
  runner_.join();
  ASSERT_FALSE(result_);
  // The prefixes come, from the outside in, from Run, runSubscribeAndReceive and
  // subscribeAndReceive.
  EXPECT_TRUE(result_.error().Message().starts_with(
      "runSubscribeAndReceive failed: subscribeAndReceive failed such that task must be ended: "
      "subscribe to data channel failed: "))
      << result_.error().Message();
  EXPECT_EQ(machine_->Changes(), (std::vector<std::pair<int, std::string>>{{9999, "peer's task failed"}}));
  EXPECT_TRUE(Unregistered());
}

TEST_F(ReceiveShardTask, ARegistrationThatFailsEndsRunAtOnce) {
  // The test takes shard 2 itself, so Run fails before any member starts and can be called on this
  // thread without blocking.
  ASSERT_TRUE(monitor_.Register(syncapi::TaskTypeReceiveShard, "sales", "orders", 2, false));
  auto task = Task();
  const Status st = task->Run();
  ASSERT_FALSE(st);
  EXPECT_TRUE(cluster::IsAlreadyRegistered(st.error()));
  EXPECT_FALSE(machine_->running);
  task->Stop(true);  // Run has finished
}

TEST_F(ReceiveShardTask, TheMachineRunsUnderTheRootUserMarkerOnlyWhenTheTaskExcludesIt) {
  for (bool exclude : {false, true}) {
    SCOPED_TRACE(exclude);
    // The new machine must be in place before Task is called, so that each round reads its own
    // record. The monitor is kept, so the second round can register only because the first one
    // unregistered.
    machine_ = std::make_shared<RecordingMachine>();
    auto task = Task(exclude);
    EXPECT_EQ(IsRootUserExcluded(task->rootContext()), exclude);
    Start(*task);
    ASSERT_TRUE(Eventually([&] { return machine_->running.load(); }));
    EXPECT_EQ(machine_->rootUserExcluded, exclude);
    task->Stop(true);
    runner_.join();
  }
}

TEST_F(ReceiveShardTask, CleanUpSendsTheFinalStatusAtOnce) {
  auto task = Task();
  syncapi::SynchronizationStatus final;
  final.Status = syncapi::SyncStatusFailed;
  final.StatusMessage = "peer's task failed";
  machine_->SetStatus(final);
  // Run was never called: CleanUp needs only the machine's status and the status service. One
  // entry in Sent and a SentNow of 1 show that it went out directly and was not queued for a
  // batch.
  ASSERT_TRUE(task->CleanUp(Background()));
  ASSERT_EQ(status_.Sent().size(), 1u);
  EXPECT_EQ(status_.SentNow(), 1);
  const auto entry = status_.Sent()[0];
  EXPECT_EQ(entry.Database, "sales");
  EXPECT_EQ(entry.Collection, "orders");
  EXPECT_EQ(entry.ShardIndex, 2);
  EXPECT_EQ(entry.Status.StatusMessage, "peer's task failed");
}

}  // namespace
}  // namespace corvanesync::shard
