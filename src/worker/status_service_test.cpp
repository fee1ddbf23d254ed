/*
 * Runs the status service against a recording master behind a real HTTP server, with the loop's
 * waits and retries on a manual clock. Entries are handed over from the test's thread while the
 * loop runs on its own, so the tests poll until the expected requests have arrived. Some entries
 * are queued before the loop starts, which makes the content of its first batch predictable.
 */
#include "worker/status_service.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/runtime/eventually.h"
#include "syncapi/errors.h"
#include "syncapi/server/testing.h"
#include "worker/task_testing.h"

namespace corvanesync::syncworker {
namespace {

using server::testing::RecordingMaster;
using server::testing::RunningServer;
using testing::MemoryLogs;

// Database and collection are fixed, so only the shard, and for outgoing entries the remote, tells
// keys apart.
syncapi::SynchronizationShardStatusRequestEntry Entry(std::string remote, int shard, std::string status) {
  syncapi::SynchronizationShardStatusRequestEntry e;
  e.RemoteID = std::move(remote);
  e.Database = "db";
  e.Collection = "col";
  e.ShardIndex = shard;
  e.Status.Status = syncapi::SyncStatus(std::move(status));
  return e;
}

// What the master received, with each entry shortened to
// "remote/shard/status".
std::vector<std::string> Received(RecordingMaster& master) {
  std::vector<std::string> out;
  for (std::string call : master.log.Take()) {
    std::string shortened = call.substr(0, call.find('('));
    // Relies on each entry's JSON order: remoteID, then shardIndex, then status. The offsets 12,
    // 13 and 10 are the lengths of the search patterns, so each position lands on the value.
    // Remote "t1", shard 0 and status "running" give " t1/0/running"; an empty remote gives "
    // /0/running".
    for (size_t at = 0; (at = call.find(R"("remoteID":")", at)) != std::string::npos;) {
      at += 12;
      const std::string remote = call.substr(at, call.find('"', at) - at);
      const size_t shard = call.find(R"("shardIndex":)", at) + 13;
      const size_t status = call.find(R"("status":")", shard) + 10;
      shortened += " " + remote + "/" + call.substr(shard, call.find(',', shard) - shard) + "/" +
                   call.substr(status, call.find('"', status) - status);
    }
    out.push_back(shortened);
  }
  return out;
}

class StatusService : public ::testing::Test {
 protected:
  StatusService() {
    svc_.Initialize(logs_, syncapi::NewCorvaneSyncClient(syncapi::Endpoint{srv_.Url("")}, true, true, nullptr,
                                                         {.JWTSecret = "secret"})
                               .value());
  }
  ~StatusService() override {
    // Must come before the join: the loop may be waiting on the manual clock, which nobody
    // advances any more, and only the cancelled context wakes it.
    stop_.cancel()();
    if (loop_.joinable()) loop_.join();
  }

  void StartLoop() {
    loop_ = std::jthread([this] { svc_.RunStatusLoop(stop_.ctx()); });
  }
  // Moves the clock on, a second at a time, until `cond` holds; not while an
  // attempt to send a batch is open, as its deadline (half the retry
  // window) runs on this clock too.
  template <class F>
  bool AdvanceUntil(F cond) {
    return testutil::Eventually([&] {
      if (clock_.PendingTimers(statusBatchRetryTimeout / 2) == 0) clock_.Advance(std::chrono::seconds(1));
      return cond();
    });
  }

  ManualClock clock_;
  MemoryLogs logs_;
  RecordingMaster master_;
  // The JWT secret must equal the one given to the client in the constructor. Declared after
  // master_, the server is destroyed before the master it points to.
  RunningServer srv_{{.Master = &master_}, {.DisableTLS = true, .Role = syncapi::RoleMaster, .JWTSecret = "secret"}};
  statusService svc_;
  // The loop's waits and retries run on the manual clock.
  ScopedContext stop_{WithCancel(WithTimeoutOn(Background(), std::chrono::hours(24), clock_).first)};
  std::jthread loop_;
};

TEST_F(StatusService, HeldEntriesGoInOneRequestPerDirectionTheLatestPerShardWinning) {
  // Three updates of one shard share a key, so only "running" is left to send.
  for (const char* s : {"initializing", "initial-sync", "running"})
    ASSERT_TRUE(svc_.SendIncomingStatus(nullptr, Entry("", 0, s)));
  ASSERT_TRUE(svc_.SendIncomingStatus(nullptr, Entry("", 1, "initial-sync")));
  // The remote ID is part of an outgoing key, and not of an incoming one.
  ASSERT_TRUE(svc_.SendOutgoingStatus(nullptr, Entry("t1", 0, "running")));
  ASSERT_TRUE(svc_.SendOutgoingStatus(nullptr, Entry("t2", 0, "initializing")));
  // Has the same incoming key as the shard 1 entry above despite the other remote, and so replaces
  // it: the batch shows "other/1/running" and no "initial-sync".
  ASSERT_TRUE(svc_.SendIncomingStatus(nullptr, Entry("other", 1, "running")));
  // Without a context nothing reaches the master until the loop runs.
  EXPECT_TRUE(master_.log.Take().empty());

  StartLoop();
  std::vector<std::string> got;
  ASSERT_TRUE(testutil::Eventually([&] {
    // Taking the calls empties the log, so the results of successive polls are collected in `got`.
    for (auto& r : Received(master_)) got.push_back(r);
    return got.size() == 2;
  }));
  // Incoming comes first because sendBatch sends in that order, and the map's key order puts t1
  // before t2.
  EXPECT_EQ(got, (std::vector<std::string>{"SynchronizeShardStatus /0/running other/1/running",
                                           "OutgoingSynchronizeShardStatus t1/0/running t2/0/initializing"}));

  // A period without updates sends nothing; the next update goes with the
  // following period.
  clock_.Advance(statusBatchPeriod);
  ASSERT_TRUE(svc_.SendIncomingStatus(nullptr, Entry("", 2, "running")));
  ASSERT_TRUE(AdvanceUntil([&] {
    for (auto& r : Received(master_)) got.push_back(r);
    // Two requests from the first batch plus one new one; an empty batch in between would have
    // added none.
    return got.size() == 3;
  }));
  EXPECT_EQ(got.back(), "SynchronizeShardStatus /2/running");
}

TEST_F(StatusService, AnEntrySentWithAContextGoesAtOnceAndTheBatchNoLongerHoldsItsShard) {
  ASSERT_TRUE(svc_.SendIncomingStatus(nullptr, Entry("", 0, "initial-sync")));
  ASSERT_TRUE(svc_.SendOutgoingStatus(nullptr, Entry("t1", 0, "initial-sync")));
  const Context ctx = Background();
  // Uses the same key as the held entry, which is dropped before the request goes out.
  ASSERT_TRUE(svc_.SendIncomingStatus(&ctx, Entry("", 0, "running")));
  ASSERT_TRUE(svc_.SendOutgoingStatus(&ctx, Entry("t1", 0, "running")));
  EXPECT_EQ(Received(master_), (std::vector<std::string>{"SynchronizeShardStatus /0/running",
                                                         "OutgoingSynchronizeShardStatus t1/0/running"}));

  ASSERT_TRUE(svc_.SendIncomingStatus(nullptr, Entry("", 5, "running")));  // marks the batch's arrival
  StartLoop();
  std::vector<std::string> got;
  ASSERT_TRUE(testutil::Eventually([&] {
    for (auto& r : Received(master_)) got.push_back(r);
    return !got.empty();
  }));
  // Had the held incoming status of shard 0 survived, it would stand in this same request, ahead
  // of shard 5.
  EXPECT_EQ(got, std::vector<std::string>{"SynchronizeShardStatus /5/running"});
}

TEST_F(StatusService, AnImmediateSendReturnsTheMastersError) {
  master_.fail = syncapi::NewStatusError(412, "refused");
  const Context ctx = Background();
  Status st = svc_.SendOutgoingStatus(&ctx, Entry("t1", 0, "running"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(syncapi::IsStatusErrorWithCode(st.error(), 412, "refused"));
  // The same failure answers this call too; here only its kind is checked, 412 being Precondition
  // Failed.
  st = svc_.UpdateSynchronizationStatus(ctx, {.TotalNumberOfShards = 7});
  ASSERT_FALSE(st);
  EXPECT_TRUE(syncapi::IsPreconditionFailed(st.error()));
}

TEST_F(StatusService, ABatchTheMasterRefusesForTheWholeRetryWindowIsDropped) {
  master_.fail = syncapi::NewStatusError(500, "master down");
  ASSERT_TRUE(svc_.SendIncomingStatus(nullptr, Entry("", 0, "initial-sync")));
  StartLoop();
  // The 120 s retry window passes on the manual clock in steps of one second, so the test need not
  // wait that long.
  ASSERT_TRUE(AdvanceUntil([&] { return logs_.Has("Failed to send shard status entries to master"); }));
  EXPECT_GE(Received(master_).size(), 2u);  // retried before giving up

  // An empty error lets the master accept again. The dropped batch is not put back, so the next
  // request holds shard 1 alone, without shard 0.
  master_.fail = Error();
  ASSERT_TRUE(svc_.SendIncomingStatus(nullptr, Entry("", 1, "running")));
  std::vector<std::string> got;
  ASSERT_TRUE(AdvanceUntil([&] {
    for (auto& r : Received(master_)) got.push_back(r);
    return !got.empty();
  }));
  EXPECT_EQ(got, std::vector<std::string>{"SynchronizeShardStatus /1/running"});
}

}  // namespace
}  // namespace corvanesync::syncworker
