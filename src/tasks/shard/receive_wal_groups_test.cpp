/*
 * Checks how a batch of events is folded into groups, how long a group may take, and when a batch
 * counts as in sync. The grouping tests build events with small helpers, run them through a
 * walGrouping and compare the result with groups built by matching helpers. No cluster is
 * involved: the one thing observed besides return values is the log, where skipped events leave a
 * warning.
 */
#include "tasks/shard/receive_wal_groups.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvanesync::shard {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Only Type and Data are set, as walGrouping::add reads nothing else of an event.
access::LoggerEvent Event(int type, std::string data) {
  access::LoggerEvent e;
  e.Type = type;
  e.Data = json::RawMessage(std::move(data));
  return e;
}
access::LoggerEvent Write(const std::string& key) {
  return Event(access::LoggerEventTypeDocument, R"({"_key":")" + key + R"(","v":1})");
}
access::LoggerEvent Edge(const std::string& key) {
  return Event(access::LoggerEventTypeEdge, R"({"_key":")" + key + R"(","_from":"v/1","_to":"v/2"})");
}
access::LoggerEvent Remove(const std::string& key) {
  return Event(access::LoggerEventTypeDeletion, R"({"_key":")" + key + R"("})");
}
// The data can be empty because add goes straight to truncate() for this type, without looking for
// a key.
access::LoggerEvent Truncate() { return Event(access::LoggerEventTypeCollectionTruncate, ""); }

// Builds the expected group from the events themselves, so each key stands at the index of its
// document, as in finish(). Parsing throws on an event without "_key", so pass only usable ones.
walGroup Writes(const std::vector<access::LoggerEvent>& events) {
  walGroup g{.kind = walGroupKind::restore};
  for (const auto& e : events) {
    g.keys.push_back(nlohmann::json::parse(e.Data.View()).at("_key"));
    g.docs.push_back(e.Data);
  }
  return g;
}
walGroup Removes(std::vector<std::string> keys) {
  return walGroup{.kind = walGroupKind::remove, .keys = std::move(keys)};
}
walGroup Truncation() { return walGroup{.kind = walGroupKind::truncate}; }

std::vector<walGroup> Grouped(const std::vector<access::LoggerEvent>& events, const logging::Logger& log) {
  walGrouping grouping(log);
  for (const auto& e : events) grouping.add(e);
  // Checked for each case: skipped, undone and truncated events must still count, since isInSync
  // relies on the number received and not on what is left to apply.
  EXPECT_EQ(grouping.events(), events.size());
  return grouping.finish();
}

std::string Key(int i) { return "k" + std::to_string(i); }

// Between truncates the removals go first and the writes after them in
// log order; what a later event undoes is left out, and so is everything
// before a truncate.
TEST(LoggerEventGroups, RemovalsFirstThenWritesInLogOrderWithoutWhatIsUndone) {
  auto logs = std::make_shared<logging::MemoryWriter>();
  const logging::Logger log = logging::NewLogger({{.writer = logs}});
  struct Case {
    std::string name;
    std::vector<access::LoggerEvent> events;
    std::vector<walGroup> groups;
  };
  // Two rows worth tracing. Write A, B, A puts A at indexes 0 and 2 of the writes; the removal of
  // A follows the chain 2, 0 and marks both undone, so B and C remain. When A is met again after a
  // truncate, its stored truncate count 0 differs from 1, so it is taken as already removed:
  // Remove("A") adds no removal, and only the write after it is kept.
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"write A, write B, remove C, write D",
       {Write("A"), Write("B"), Remove("C"), Write("D")},
       {Removes({"C"}), Writes({Write("A"), Write("B"), Write("D")})}},
      {"documents and edges write together",
       {Write("A"), Edge("E"), Write("B")},
       {Writes({Write("A"), Edge("E"), Write("B")})}},
      {"removals gather",
       {Remove("A"), Remove("B"), Write("C"), Remove("D"), Remove("E")},
       {Removes({"A", "B", "D", "E"}), Writes({Write("C")})}},
      {"a removal undoes the writes of its key before it",
       {Write("A"), Write("B"), Write("A"), Remove("A"), Write("C")},
       {Removes({"A"}), Writes({Write("B"), Write("C")})}},
      {"a key written again after its removal",
       {Remove("A"), Write("B"), Write("A")},
       {Removes({"A"}), Writes({Write("B"), Write("A")})}},
      {"a key removed again is removed once", {Remove("A"), Write("A"), Remove("A")}, {Removes({"A"})}},
      {"a key written twice is written twice, in order",
       {Write("A"), Write("B"), Write("A")},
       {Writes({Write("A"), Write("B"), Write("A")})}},
      {"a truncate leaves out what came before it",
       {Write("A"), Remove("B"), Truncate(), Write("C")},
       {Truncation(), Writes({Write("C")})}},
      {"after a truncate no key needs removing",
       {Remove("A"), Truncate(), Write("B"), Truncate(), Remove("C"), Write("D"), Remove("D"), Write("E")},
       {Truncation(), Writes({Write("E")})}},
      {"a key met again after a truncate starts afresh",
       {Write("A"), Write("B"), Remove("D"), Truncate(), Write("C"), Remove("A"), Write("A"), Remove("D")},
       {Truncation(), Writes({Write("C"), Write("A")})}},
      {"unknown types and unusable keys are skipped",
       {Write("A"), Event(2200, "{}"), Event(access::LoggerEventTypeDocument, "[1]"),
        Event(access::LoggerEventTypeDocument, R"({"_key":7})"), Event(access::LoggerEventTypeDeletion, R"({"v":1})"),
        Event(2201, "{}"), Write("B")},
       {Writes({Write("A"), Write("B")})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Grouped(c.events, log), c.groups);
  }
  // The log is shared by all cases, but only the last one holds events that are skipped: 2200 and
  // 2201 are unknown types, while the array, the numeric key and the missing key are unusable.
  int unknown = 0, unusable = 0;
  for (const auto& line : logs->Lines()) {
    unknown += line.find("Unknown event type") != std::string::npos;
    unusable += line.find("Failed to extract _key, _rev") != std::string::npos;
  }
  EXPECT_EQ(unknown, 2);
  EXPECT_EQ(unusable, 3);
}

// The index over the keys starts small and grows with them; keys met
// before it grew are found after.
TEST(LoggerEventGroups, ManyKeysAreFoundAgainAfterTheIndexGrew) {
  const logging::Logger log = logging::NewLogger({{.writer = std::make_shared<logging::MemoryWriter>()}});
  // The index doubles once it has fewer than two slots per key, counting the one about to come:
  // 1024 slots serve 512 keys, and 5000 keys take it through 2048, 4096 and 8192 to 16384. All of
  // that happens in the first round of writes, so the removals and second writes below look up
  // keys that were moved.
  constexpr int kKeys = 5000;
  std::vector<access::LoggerEvent> events;
  std::vector<std::string> removed;
  std::vector<access::LoggerEvent> written;
  for (int i = 0; i < kKeys; ++i) events.push_back(Write(Key(i)));
  // Every third key removed, every fifth written again after that.
  for (int i = 0; i < kKeys; i += 3) {
    events.push_back(Remove(Key(i)));
    removed.push_back(Key(i));
  }
  for (int i = 0; i < kKeys; i += 5) events.push_back(Write(Key(i)));
  // The first round keeps only the keys that were not removed; the second round follows it whole.
  // So k5 is expected twice, k15 once (its first write is undone) and k3 not at all.
  for (int i = 0; i < kKeys; ++i) {
    if (i % 3 != 0) written.push_back(Write(Key(i)));
  }
  for (int i = 0; i < kKeys; i += 5) written.push_back(Write(Key(i)));
  EXPECT_EQ(Grouped(events, log), (std::vector<walGroup>{Removes(removed), Writes(written)}));
}

TEST(LoggerEventGroups, AResetForgetsEveryEventAdded) {
  const logging::Logger log = logging::NewLogger({{.writer = std::make_shared<logging::MemoryWriter>()}});
  walGrouping grouping(log);
  // The truncate matters here: if its count outlived the reset, the next groups would open with a
  // truncate and the removal of C would be dropped as needless.
  for (const auto& e : {Write("A"), Truncate(), Remove("B"), Write("C")}) grouping.add(e);
  grouping.reset();
  EXPECT_EQ(grouping.events(), 0u);
  grouping.add(Remove("C"));
  grouping.add(Write("A"));
  EXPECT_EQ(grouping.finish(), (std::vector<walGroup>{Removes({"C"}), Writes({Write("A")})}));
}

TEST(LoggerEventTimeouts, WritesGrowWithDocumentsAndBytesRemovalsWithKeys) {
  struct Case {
    size_t documents, bytes;
    Duration want;
  };
  // 20000 documents give 1000 s and 4,096,000 bytes another 100 s. For 20,000,000 bytes only the
  // 4882 whole blocks count: 488.2 s plus 0.5 s. The average size matters only above 1800 s:
  // 800,000 bytes per document earns 3600 s, about 102 bytes does not. Zero documents return at
  // the lower bound, before the division.
  const std::vector<Case> restores = {
      {100, 1'000'000, seconds(60)},  // 29.4 s, raised
      {20000, 4'096'000, seconds(1100)},
      {30000, 4'096'000, seconds(1600)},
      {10, 20'000'000, milliseconds(488'700)},
      {100, 80'000'000, seconds(3600)},   // 1958.1 s of large documents
      {40000, 4'096'000, seconds(1800)},  // 2100 s of small ones
      {0, 0, seconds(60)},
  };
  for (const Case& c : restores) {
    SCOPED_TRACE(::testing::Message() << c.documents << " documents, " << c.bytes << " bytes");
    EXPECT_EQ(createRestoreTimeout(c.documents, c.bytes), c.want);
  }
  // 25 s is raised to the minimum, 100 s stands, and 2500 s is cut to the maximum.
  EXPECT_EQ(createRemoveTimeout(1000), seconds(60));
  EXPECT_EQ(createRemoveTimeout(4000), seconds(100));
  EXPECT_EQ(createRemoveTimeout(100000), seconds(1800));
}

TEST(LoggerEventBatch, OnlyAnEmptyReadOnlyBatchMeansInSync) {
  EXPECT_TRUE(isInSync(0, true));
  EXPECT_FALSE(isInSync(0, false));
  EXPECT_FALSE(isInSync(1, true));
}

}  // namespace
}  // namespace corvanesync::shard
