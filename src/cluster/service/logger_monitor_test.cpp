#include "cluster/service/logger_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/eventually.h"
#include "cluster/service/errors.h"
#include "cluster/service/logger_monitor_testing.h"
#include "driver/v2/shared/error_numbers.h"
#include "driver/v2/shared/errors.h"

namespace corvanesync::cluster {
namespace {

using access::WALTailResult;
using testutil::Eventually;
using namespace testing;
using namespace std::chrono_literals;

std::vector<std::string> Ticks(const LoggerEventBatch& b) {
  std::vector<std::string> out;
  for (const auto& e : b.Events) out.push_back(e.Tick);
  return out;
}

class LoggerMonitorTest : public ::testing::Test {
 protected:
  LoggerMonitor::Options Options(Clock& clock = RealClock()) {
    return {.log = logging::NewLogger({{.writer = logs}}, clock),
            .client = tail,
            .clusterClient = &mode,
            .database = "shop",
            .chunkSize = 10 << 20,
            .dbserverTracker = tracker,
            .clock = &clock};
  }
  int LinesWith(std::string_view text) const {
    int n = 0;
    for (const auto& l : logs->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  std::shared_ptr<ScriptedTail> tail = std::make_shared<ScriptedTail>();
  std::shared_ptr<CountingTracker> tracker = std::make_shared<CountingTracker>();
  std::shared_ptr<logging::MemoryWriter> logs = std::make_shared<logging::MemoryWriter>();
  FixedMode mode;
};

TEST_F(LoggerMonitorTest, AnEmptyScanNeverMovesAListenerBackwards) {
  LoggerMonitor m(Options());
  TestListener a, b;
  a.Start(m, "100");
  b.Start(m, "500");
  // Each newcomer gets one empty batch in its first pass (the server mode
  // counts as changed for it): once both have one, both are started.
  int gotA = 0, gotB = 0;
  ScriptedTail::Call call;
  for (;;) {
    call = tail->NextCall();
    if (gotA > 0 && gotB > 0) break;
    tail->Answer(Chunk({}, 0));
    (void)Eventually([&] { return a.batches->Size() > 0 || b.batches->Size() > 0; }, std::chrono::milliseconds(200));
    while (a.batches->TryReceive()) gotA++;
    while (b.batches->TryReceive()) gotB++;
  }
  EXPECT_EQ(call.from, "100");
  tail->Answer(Chunk({}, 300));  // nothing up to 299

  call = tail->NextCall();
  EXPECT_EQ(call.from, "299");
  EXPECT_EQ(call.lastScanned, "");
  tail->Answer(Chunk({400, 450, 520, 600}, 610));

  auto ba = a.Next();
  auto bb = b.Next();
  ASSERT_TRUE(ba && bb);
  EXPECT_EQ(Ticks(*ba), (std::vector<std::string>{"400", "450", "520", "600"}));
  EXPECT_EQ(Ticks(*bb), (std::vector<std::string>{"520", "600"}));
  EXPECT_EQ(bb->FirstTick, "400");
  EXPECT_EQ(bb->LastTick, "600");
  call = tail->NextCall();
  EXPECT_EQ(call.from, "600");
  EXPECT_EQ(call.lastScanned, "610");
  tail->Answer(Chunk({}, 0));
  a.End();
  b.End();
}

TEST_F(LoggerMonitorTest, BatchesFollowTheListenersFilterAndPosition) {
  LoggerMonitor m(Options());
  TestListener l;
  l.Start(m, "10", [](const LoggerEvent& e) { return e.CollectionUID == "c1"; });
  tail->NextCall();
  tail->Answer(Chunk({}, 0));
  auto first = l.Next();  // the newcomer's empty batch
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Events.empty());
  EXPECT_TRUE(first->SendToReceiver);

  // Ticks at or before the position are passed over; filtered events still
  // move the position.
  WALTailResult r = Chunk({}, 40);
  r.events = {Event(5), Event(10), Event(20, "c2"), Event(30)};
  tail->NextCall();
  tail->Answer(r);
  auto b = l.Next();
  ASSERT_TRUE(b);
  EXPECT_EQ(Ticks(*b), std::vector<std::string>{"30"});
  EXPECT_TRUE(b->SendToReceiver);

  // Nothing selected after a batch with events: sent on, once.
  r = Chunk({}, 60);
  r.events = {Event(50, "c2")};
  EXPECT_EQ(tail->NextCall().from, "30");
  tail->Answer(r);
  b = l.Next();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->Events.empty());
  EXPECT_TRUE(b->SendToReceiver);
  EXPECT_EQ(b->LastTick, "50");

  // Again nothing selected: a batch, but not for the receiver.
  r = Chunk({}, 80);
  r.events = {Event(70, "c2")};
  tail->NextCall();
  tail->Answer(r);
  b = l.Next();
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->SendToReceiver);

  // A chunk that ends at the position gives no batch at all.
  tail->NextCall();
  tail->Answer(Chunk({60, 70}, 90));
  EXPECT_EQ(tail->NextCall().from, "70");
  EXPECT_EQ(l.batches->Size(), 0u);
  tail->Answer(Chunk({}, 0));
  l.End();
}

TEST_F(LoggerMonitorTest, ListenRefusesAMissingFilterAndAnotherServerID) {
  LoggerMonitor m(Options());
  auto batches = std::make_shared<LoggerEventBatches>();
  auto noFilter = m.Listen(Background(), 7, "1", nullptr, batches);
  ASSERT_FALSE(noFilter);
  EXPECT_EQ(noFilter.error().Message(), "filter must be provided to the logger monitor listener");

  TestListener first;
  first.Start(m, "1");
  tail->NextCall();
  auto other = m.Listen(
      Background(), 8, "1", [](const LoggerEvent&) { return true; }, batches);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "failed to add a new listener: invalid serverID: required=7, got=8");
  EXPECT_FALSE(batches->Drained());  // still the caller's, open
  tail->Answer(Chunk({}, 0));
  first.End();
  EXPECT_TRUE(first.batches->Drained());
  EXPECT_TRUE(errors::IsContextCanceled(errors::Cause(first.result.error())));
}

corvanesync::Error Coded(int code, int64_t errorNum = 0) {
  shared::CorvaneError e;
  e.HasError = true;
  e.Code = code;
  e.ErrorNum = errorNum;
  return shared::AsError(e);
}

// Three guards keep a listener from missing events. A newcomer makes the
// next fetch scan afresh from the lowest position: a saved scan position
// would skip what lies between. The expiry answers, a log that no longer
// holds the position and a lost database stop every listener, which then
// starts over from a position the server holds. A listener that does not
// take a batch within 120 s stops every listener rather than miss that
// batch. Each row: listener A has a batch behind it and the monitor a
// saved scan position when newcomer B joins from further back; the fetch
// that follows is answered with the row's answer.
TEST_F(LoggerMonitorTest, GuardsAgainstLostEvents) {
  enum class Then { kStops, kGoesOn };
  struct Case {
    std::string name;
    Result<WALTailResult> answer;
    // The newcomer has not taken its previous batch and takes none.
    bool newcomerStuck;
    Then then;
    // The position of the fetch after the answer, when the monitor goes on.
    std::string nextFrom;
  };
  WALTailResult gone = Chunk({}, 0);
  gone.fromPresent = false;
  const std::vector<Case> cases = {
      {"the newcomer is served from its own position", Chunk({300}, 400, false), false, Then::kGoesOn, "300"},
      {"400", Fail(Coded(400)), false, Then::kStops, ""},
      {"405", Fail(Coded(405)), false, Then::kStops, ""},
      {"500", Fail(Coded(500)), false, Then::kStops, ""},
      {"501", Fail(Coded(501)), false, Then::kStops, ""},
      {"log no longer holds the position", gone, false, Then::kStops, ""},
      {"database not found", Fail(Coded(404, shared::errnum::ErrCorvaneDatabaseNotFound)), false, Then::kStops, ""},
      {"a publish that waits 120 s", Chunk({300}, 400, false), true, Then::kStops, ""},
      {"503 is tried again", Fail(Coded(503)), false, Then::kGoesOn, "50"},
      {"a transport failure is tried again", Fail(errors::New("connection reset")), false, Then::kGoesOn, "50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    tail = std::make_shared<ScriptedTail>();
    LoggerMonitor m(Options(clock));
    TestListener a, b;
    a.Start(m, "100");
    auto call = tail->NextCall();
    EXPECT_EQ(call.from, "100");
    tail->Answer(Chunk({200}, 250, false));
    auto first = a.Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(Ticks(*first), std::vector<std::string>{"200"});

    if (c.newcomerStuck) {
      b.batches = std::make_shared<LoggerEventBatches>(1);
      ASSERT_TRUE(b.batches->TrySend(LoggerEventBatch{}));
    }
    b.Start(m, "50");  // wakes the loop from its pause
    call = tail->NextCall();
    EXPECT_EQ(call.from, "50");
    EXPECT_EQ(call.lastScanned, "");  // not "250": 51..250 would be skipped for B
    const int calls = tail->Started();
    const int stopsBefore = LinesWith("Stopping LoggerMonitor");
    const auto stopped = [&] { return LinesWith("Stopping LoggerMonitor") > stopsBefore; };
    tail->Answer(c.answer);
    if (c.newcomerStuck) {
      // The clock moves only while a send waits; the listener that is
      // served may see its own send's wait run out, which stops them all
      // as well.
      (void)Eventually([&] {
        if (clock.PendingTimers(loggerMonitorPublishTimeout) > 0) clock.Advance(loggerMonitorPublishTimeout);
        return stopped();
      });
    }

    if (c.then == Then::kStops) {
      if (!Eventually(stopped)) {
        ADD_FAILURE() << "the listeners were not stopped";
        a.End();
        b.End();
        continue;
      }
      for (TestListener* l : {&a, &b}) {
        l->thread = {};  // Listen returns by itself
        ASSERT_FALSE(l->result);
        EXPECT_TRUE(IsWALLockExpired(l->result.error())) << l->result.error().Message();
        EXPECT_TRUE(l->result.error().Message().starts_with("listener got error"));
        while (l->Next()) {
        }
        EXPECT_TRUE(l->batches->Drained());
      }
      continue;
    }
    // The next fetch follows the pause (1 s after a failure, 2 s after a
    // chunk without more), or at once: the newcomer's wake-up may still
    // be pending.
    ASSERT_TRUE(Eventually([&] {
      if (clock.PendingTimers(1s) + clock.PendingTimers(2s) > 0) clock.Advance(2s);
      return tail->Started() > calls;
    }));
    EXPECT_EQ(tail->NextCall().from, c.nextFrom);
    tail->Answer(Chunk({}, 0));
    a.End();
    b.End();
    EXPECT_TRUE(errors::IsContextCanceled(errors::Cause(a.result.error())));
  }
}

// Only failures reach the DB server's tracker: 503s with successful
// fetches between them still warn "DBServer unavailable" at every sixth.
TEST_F(LoggerMonitorTest, EverySixthUnavailableAnswerWarnsWhateverSucceedsBetween) {
  ManualClock clock;
  auto options = Options(clock);
  options.dbserverTracker = access::NewDBServerTracker({});
  LoggerMonitor m(std::move(options));
  TestListener l;
  l.Start(m, "10");
  for (int k = 1; k <= 12; ++k) {
    tail->NextCall();
    tail->Answer(Fail(Coded(503)));
    ASSERT_TRUE(Eventually([&] { return clock.PendingTimers(1s) == 1; }));  // the pause after a failure
    clock.Advance(1s);
    tail->NextCall();
    tail->Answer(Chunk({}, 0, false));
    ASSERT_TRUE(Eventually([&] { return clock.PendingTimers(2s) == 1; }));  // the pause after a chunk
    EXPECT_EQ(LinesWith("DBServer unavailable"), k / 6) << "after 503 number " << k;
    clock.Advance(2s);
  }
  tail->NextCall();
  tail->Answer(Chunk({}, 0));
  l.End();
}

TEST_F(LoggerMonitorTest, FetchTimeoutDoublesOnDeadlinesAndShrinksByATenth) {
  ManualClock clock;
  LoggerMonitor m(Options(clock));
  tail->blockUntilDone_ = true;
  TestListener l;
  l.Start(m, "10");
  Duration timeout = std::chrono::seconds(300);
  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(Eventually([&] { return tail->Started() == k; }));
    clock.Advance(timeout);
    timeout *= 2;
    ASSERT_TRUE(Eventually([&] { return LinesWith("Ran into timeout") == k; }));
    ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 1; }));  // the 1 s pause
    if (k == 3) tail->blockUntilDone_ = false;
    clock.Advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(LinesWith("increasing timeout to 40m0s..."), 1);
  for (int k = 0; k < 2; ++k) {
    tail->NextCall();
    tail->Answer(Chunk({}, 0, false));
    ASSERT_TRUE(Eventually([&] { return LinesWith("Decreasing timeout") == k + 1; }));
    ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 1; }));  // the 2 s pause
    clock.Advance(std::chrono::seconds(2));
  }
  EXPECT_EQ(LinesWith("Decreasing timeout for fetching events to 36m0s."), 1);
  EXPECT_EQ(LinesWith("Decreasing timeout for fetching events to 32m24s."), 1);
  tail->NextCall();
  tail->Answer(Chunk({}, 0));
  l.End();
}

}  // namespace
}  // namespace corvanesync::cluster
