/*
 * Runs a single filter over a table of events and compares each verdict with the expected one,
 * naming the case on a mismatch.
 */
#include "cluster/service/logger_event_filter.h"

#include <gtest/gtest.h>

namespace corvanesync::cluster {
namespace {

LoggerEvent Event(int type, std::string db, std::string cuid) {
  LoggerEvent e;
  e.Type = type;
  e.DatabaseName = std::move(db);
  e.CollectionUID = std::move(cuid);
  return e;
}

TEST(LoggerEventFilter, PassesTheShardsDataEventsOnly) {
  struct Case {
    const char* name;
    LoggerEvent event;
    bool want;
  };
  // The last two cases keep a type that passes, 2300, and change just the collection or the
  // database, so that mismatch alone must drop them.
  const Case cases[] = {
      {"document", Event(2300, "shop", "s1"), true},
      {"edge", Event(2301, "shop", "s1"), true},
      {"removal", Event(2302, "shop", "s1"), true},
      {"truncation", Event(2004, "shop", "s1"), true},
      {"transaction start", Event(2200, "shop", "s1"), false},
      {"collection created", Event(2000, "shop", "s1"), false},
      {"other collection", Event(2300, "shop", "s2"), false},
      {"other database", Event(2300, "shed", "s1"), false},
  };
  const auto filter = CreateLoggerEventFilter("shop", "s1");
  for (const Case& c : cases) EXPECT_EQ(filter(c.event), c.want) << c.name;
}

}  // namespace
}  // namespace corvanesync::cluster
