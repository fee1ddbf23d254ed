/*
 * Checks that a 5010 message read straight into a walBatch gives the same groups as its event list
 * put into a walGrouping one event at a time. The expected groups come from that second route,
 * over the very events that were marshalled, so the grouping rules are not restated here.
 * Malformed text goes through both readers, and both must refuse it.
 */
#include "tasks/shard/receive_wal_batch.h"

#include <gtest/gtest.h>

namespace corvanesync::shard {
namespace {

access::LoggerEvent SentEvent(int type, std::string data) {
  access::LoggerEvent e;
  e.Tick = "12";
  e.Type = type;
  e.DatabaseName = "db";
  e.CollectionUID = "c1";
  e.Data = json::RawMessage(std::move(data));
  return e;
}

// A 5010 as the sender writes it reads into the groups of its events, as
// a list of them read and grouped after would; the keys and their oddities
// are WriteAheadLogEvent's.
TEST(WalBatch, ReadsTheSendersMessageIntoTheGroupsOfItsEvents) {
  const logging::Logger log = logging::NewLogger({{.writer = std::make_shared<logging::MemoryWriter>()}});
  WriteAheadLogEvent sent;
  // The 2200 event is of no known type: it yields no group but is still counted, hence 4 events
  // for a removal of b followed by writes of a and c.
  sent.Events = {SentEvent(access::LoggerEventTypeDocument, R"({"_key":"a","v":1})"),
                 SentEvent(access::LoggerEventTypeDeletion, R"({"_key":"b"})"),
                 SentEvent(access::LoggerEventTypeDocument, R"({"_key":"c","v":"\u00e9"})"), SentEvent(2200, "{}")};
  sent.DatabaseReadOnly = true;
  const std::string whole = json::Marshal(sent).value();
  walGrouping expected(log);
  for (const auto& e : sent.Events) expected.add(e);
  const std::vector<walGroup> groups = expected.finish();

  struct Case {
    std::string name;
    std::string text;
    size_t events;
    bool readOnly;
    std::vector<walGroup> groups;
  };
  // whole.substr(1) drops the opening brace of the sender's object, so a case can put a member of
  // its own in front and still be one valid object. In the second-list case "events" thus occurs
  // twice, and x from the first list must show up neither in the groups nor in the count.
  const std::vector<Case> cases = {
      {"the sender's", whole, 4, true, groups},
      {"no events", R"({"database-readonly":true})", 0, true, {}},
      {"null events", R"({"events":null})", 0, false, {}},
      {"a second list replaces the first", R"({"events":[{"type":2300,"data":{"_key":"x"}}],)" + whole.substr(1), 4,
       true, groups},
      {"unknown keys are passed over", R"({"more":[1,{}],)" + whole.substr(1), 4, true, groups},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    walBatch batch(log);
    ASSERT_TRUE(json::Unmarshal(c.text, batch));
    EXPECT_EQ(batch.Events.events(), c.events);
    EXPECT_EQ(batch.DatabaseReadOnly, c.readOnly);
    EXPECT_EQ(batch.Events.finish(), c.groups);
  }
}

TEST(WalBatch, AMalformedMessageIsAnError) {
  const logging::Logger log = logging::NewLogger({{.writer = std::make_shared<logging::MemoryWriter>()}});
  for (const std::string text :
       {R"({"events":5})", R"({"events":[{"type":"x"}]})", R"({"events":[{"data":{]})", R"({"events":[1]})"}) {
    SCOPED_TRACE(text);
    walBatch batch(log);
    WriteAheadLogEvent list;
    EXPECT_FALSE(json::Unmarshal(text, batch));
    EXPECT_FALSE(json::Unmarshal(text, list)) << "as the sender's message fails";
  }
  walBatch batch(log);
  batch.Events.add(SentEvent(access::LoggerEventTypeDeletion, R"({"_key":"b"})"));
  EXPECT_FALSE(json::Marshal(batch)) << "nothing sends a grouping";
}

}  // namespace
}  // namespace corvanesync::shard
