/*
 * Exercises the key comparison, the check on key-revision pairs and the registry of pending
 * actions. The registry tests add a FakeAction and keep the Record it shares with them, through
 * which they choose what the fake returns and read back its ID and the size of each answer it
 * processed. Answers are built by Documents, turned into headers by the FakeSender and passed to
 * ProcessDataMessage, whole or in pieces. An action has no ID until Add has initialized it, so a
 * test adds first and addresses its answers afterwards.
 */
#include "tasks/shard/receive_actions.h"

#include <regex>

#include <gtest/gtest.h>

#include "tasks/shard/receive_testing.h"

namespace corvanesync::shard {
namespace {

using access::KeysChunk;
using namespace std::chrono_literals;

TEST(CompareKeys, ClassifiesEveryKeyOfBothSides) {
  // The chunk under comparison is master[0], a to f. Nothing covers the keys before a, between m
  // and p or after t, which is where the cases with 0 and n fall.
  const access::KeysChunkList master = {{"a", "f", "h1"}, {"g", "m", "h2"}, {"p", "t", "h3"}};
  struct Case {
    std::string name;
    std::map<std::string, std::string> local;
    std::vector<KeyRevPair> remote;
    // Positions in remote, not keys: b with another revision and c missing locally give 0 and 1.
    std::vector<int> update;
    std::vector<std::string> remove;
  };
  // Bounds count as inside a chunk, so g, m and t stay although the remote list of a to f lacks
  // them. No chunk holds n or 0, so the comparison of the first chunk removes them.
  const std::vector<Case> cases = {
      {"same keys and revisions", {{"b", "1"}, {"c", "2"}}, {{"b", "1"}, {"c", "2"}}, {}, {}},
      {"another revision and a missing key", {{"b", "1"}}, {{"b", "2"}, {"c", "1"}}, {0, 1}, {}},
      {"surplus key inside the range is removed", {{"b", "1"}, {"d", "1"}}, {{"b", "1"}}, {}, {"d"}},
      {"surplus key beyond the range held by another chunk stays", {{"b", "1"}, {"h", "1"}}, {{"b", "1"}}, {}, {}},
      {"surplus keys on another chunk's bounds stay",
       {{"b", "1"}, {"g", "1"}, {"m", "1"}, {"t", "1"}},
       {{"b", "1"}},
       {},
       {}},
      {"surplus key beyond the range held by no chunk is removed", {{"b", "1"}, {"n", "1"}}, {{"b", "1"}}, {}, {"n"}},
      {"surplus key below every chunk is removed", {{"0", "1"}, {"b", "1"}}, {{"b", "1"}}, {}, {"0"}},
  };
  for (const Case& c : cases) {
    keysComparison got = compareKeys(c.local, c.remote, master[0], master);
    // The order of removals is left open and sorted away; the update indices are expected in the
    // order of remote.
    std::sort(got.removeDocIDs.begin(), got.removeDocIDs.end());
    EXPECT_EQ(got.updateIndices, c.update) << c.name;
    EXPECT_EQ(got.removeDocIDs, c.remove) << c.name;
  }
}

TEST(CheckKeyRevPairs, NamesTheFirstShortPair) {
  // The number is a minimum, so a third text in an entry is accepted.
  EXPECT_TRUE(checkKeyRevPairs({{"a", "1"}, {"b", "2", "x"}}, 2));
  // Entries 1 and 2 are both too short; the message names the first of them, counted from zero.
  Status s = checkKeyRevPairs({{"a", "1"}, {"b"}, {}}, 2);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "key-revision entry 1 has 1 texts, want at least 2");
  EXPECT_TRUE(checkKeyRevPairs({{"b"}}, 1));
  EXPECT_FALSE(checkKeyRevPairs({{"b"}, {}}, 1));
}

// An action that records what the registry does with it.
struct Record {
  std::string id;
  std::vector<std::size_t> processed;  // documents of each processed answer
  // Has to be set before the action is added, because Add publishes the request within the call.
  Status publish = Ok();
  // Returned by Process as it stands; left at its default it counts as success.
  actionResult result;
};

// The registry owns the action and drops it once it has ended, so what the tests read afterwards
// lives in the shared record.
class FakeAction final : public action {
 public:
  explicit FakeAction(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  std::shared_ptr<queue::DataBuilder> GetDataResponse() override { return response_; }
  const logging::Logger& GetLogger() const override { return log_; }
  void Initialize(const logging::Logger& log, const std::string& actionID) override {
    log_ = log;
    record_->id = actionID;
  }
  actionResult Process(const Context&) override {
    // The same response object serves every partition. Sizes of 2, 1 and 3 for three partitions
    // therefore show that documents of an earlier one do not pile up.
    record_->processed.push_back(response_->Documents.size());
    return record_->result;
  }
  Status PublishControlMessage(const Context&, const std::string&) override { return record_->publish; }

 private:
  std::shared_ptr<Record> record_;
  logging::Logger log_;
  std::shared_ptr<DocumentsResponseMessage> response_ = std::make_shared<DocumentsResponseMessage>();
};

// Key a becomes the document {"_key":"a"} with the pair a, 1 at the same position. Keys are pasted
// in without escaping, so they must not hold quotes or backslashes.
std::shared_ptr<DocumentsResponseMessage> Documents(std::vector<std::string> keys) {
  auto m = std::make_shared<DocumentsResponseMessage>();
  for (const std::string& k : keys) {
    m->Documents.emplace_back(std::string(R"({"_key":")") + k + "\"}");
    m->KeyRevPairs.push_back({k, "1"});
  }
  return m;
}

class RegistryTest : public ::testing::Test {
 protected:
  std::shared_ptr<Record> Add(Status publish = Ok()) {
    auto record = std::make_shared<Record>();
    record->publish = std::move(publish);
    Status s = registry_.Add(Background(), std::make_unique<FakeAction>(record), {});
    // Add has to report exactly what publishing reported. This is an EXPECT because gtest's ASSERT
    // macros cannot be used in a function that returns a value.
    EXPECT_EQ(static_cast<bool>(s), static_cast<bool>(record->publish));
    return record;
  }
  actionResult Send(std::shared_ptr<queue::DataBuilder> payload, const std::string& id, bool lastPart = true) {
    return registry_.ProcessDataMessage(Background(), sender_.Message(std::move(payload), id, {.lastPart = lastPart}));
  }

  actionRegistry registry_;
  testing::FakeSender sender_{"sender", "receiver"};
};

TEST_F(RegistryTest, ActionIDsAreEightRandomCharactersAndTheRunningCounter) {
  const std::regex form("[A-Za-z0-9]{8}_([0-9]+)");
  std::vector<std::string> prefixes;
  for (int i = 1; i <= 3; ++i) {
    // Kept in a named string because the match results point into it.
    const std::string id = Add()->id;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(id, m, form)) << id;
    EXPECT_EQ(m[1], std::to_string(i));
    prefixes.push_back(id.substr(0, 8));
  }
  // With 62 possible characters in 8 places, two equal prefixes by chance are practically ruled
  // out.
  EXPECT_NE(prefixes[0], prefixes[1]);
  EXPECT_EQ(registry_.Pending(), 3u);
}

TEST_F(RegistryTest, AnActionWhoseRequestCannotBePublishedIsNotKept) {
  Add(Fail(errors::New("memory is full")));
  EXPECT_EQ(registry_.Pending(), 0u);
  // The counter still moved on.
  EXPECT_TRUE(Add()->id.ends_with("_2"));
}

TEST_F(RegistryTest, EveryPartitionIsProcessedAndOnlyTheLastPartEndsTheAction) {
  auto record = Add();
  ASSERT_TRUE(Send(Documents({"a", "b"}), record->id, false).status);
  EXPECT_EQ(registry_.Pending(), 1u);
  ASSERT_TRUE(Send(Documents({"c"}), record->id, false).status);
  EXPECT_EQ(registry_.Pending(), 1u);
  ASSERT_TRUE(Send(Documents({"d", "e", "f"}), record->id, true).status);
  EXPECT_EQ(registry_.Pending(), 0u);
  EXPECT_EQ(record->processed, (std::vector<std::size_t>{2, 1, 3}));
}

TEST_F(RegistryTest, APartitionInPiecesIsProcessedOnceComplete) {
  auto record = Add();
  auto pieces = sender_.Pieces(Documents({"a", "b", "c"}), record->id, {.pieceSize = 20});
  // More than two pieces guarantee at least one that is neither the first nor the last.
  ASSERT_GT(pieces.size(), 2u);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    actionResult r = registry_.ProcessDataMessage(Background(), pieces[i]);
    ASSERT_TRUE(r.status) << r.status.error().Message();
    // Earlier pieces are accepted with a good status but must not reach Process; only the last one
    // completes the partition.
    EXPECT_EQ(record->processed.size(), i + 1 == pieces.size() ? 1u : 0u);
  }
  EXPECT_EQ(record->processed, std::vector<std::size_t>{3});
  EXPECT_EQ(registry_.Pending(), 0u);
}

TEST_F(RegistryTest, RefusedAnswers) {
  auto record = Add();
  struct Case {
    std::string name;
    queue::HeaderMessage header;
    std::string error;
    // False when no pending action can be found for the answer, true when the answer names one but
    // cannot be used for it.
    bool restartWanted;
  };
  auto keys = std::make_shared<ChunkKeysResponseMessage>();
  auto piece = sender_.Pieces(Documents({"a", "b", "c"}), record->id, {.pieceSize = 20});
  // The last case sends piece 1 while piece 0 never arrived.
  const std::vector<Case> cases = {
      {"no action ID", sender_.Message(Documents({"a"}), ""), "empty ActionID in message of type 5003", false},
      {"unknown action", sender_.Message(Documents({"a"}), "XXXXXXXX_9"),
       "actionID 'XXXXXXXX_9' not found in pendind actions", false},
      {"wrong type", sender_.Message(keys, record->id), "got message of type 5002, expected type 5003", true},
      {"a piece out of order", piece[1], "failed to collect message of type: 5003", true},
  };
  for (const Case& c : cases) {
    // All cases share one registry and one action, so each relies on the refusals before it having
    // left that action pending.
    actionResult r = registry_.ProcessDataMessage(Background(), c.header);
    ASSERT_FALSE(r.status) << c.name;
    EXPECT_TRUE(r.status.error().Message().starts_with(c.error)) << c.name << ": " << r.status.error().Message();
    EXPECT_EQ(r.restartWanted, c.restartWanted) << c.name;
    EXPECT_TRUE(r.failedReason.empty()) << c.name;
  }
  EXPECT_TRUE(record->processed.empty());
  EXPECT_EQ(registry_.Pending(), 1u);
}

TEST_F(RegistryTest, AFailedProcessKeepsTheActionAndPassesItsVerdictOn) {
  auto record = Add();
  record->result = {.dataChanged = true, .restartWanted = true, .failedReason = "r", .status = Fail(errors::New("x"))};
  actionResult r = Send(Documents({"a"}), record->id);
  ASSERT_FALSE(r.status);
  // Process reported changed data, yet after a failure the caller gets false; the restart wish and
  // the reason come through unchanged.
  EXPECT_FALSE(r.dataChanged);
  EXPECT_TRUE(r.restartWanted);
  EXPECT_EQ(r.failedReason, "r");
  // This was the last part, but a failed action is not taken out; Clear removes it.
  EXPECT_EQ(registry_.Pending(), 1u);
  registry_.Clear();
  EXPECT_EQ(registry_.Pending(), 0u);
}

}  // namespace
}  // namespace corvanesync::shard
