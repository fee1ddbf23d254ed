/*
 * Checks the event filter built for one database and one shard against a table of log events. An
 * event passes only if its type is a data event and both its database and its collection UID
 * match.
 */
#include "services/cluster/logger_event_filter.h"

#include <gtest/gtest.h>

namespace corvanesync::cluster {
namespace {

TEST(LoggerEventFilter, PassesTheShardsDataEventsOnly) {
  struct Case {
    const char* name;
    LoggerEvent event;
    bool want;
  };
  // Each rejected row differs from the accepted "document" row in a single field, its type,
  // collection UID or database, so a failure points at the check that broke.
  const Case cases[] = {
      {"document", {.Type = 2300, .DatabaseName = "shop", .CollectionUID = "s1"}, true},
      {"edge", {.Type = 2301, .DatabaseName = "shop", .CollectionUID = "s1"}, true},
      {"removal", {.Type = 2302, .DatabaseName = "shop", .CollectionUID = "s1"}, true},
      {"truncation", {.Type = 2004, .DatabaseName = "shop", .CollectionUID = "s1"}, true},
      {"transaction start", {.Type = 2200, .DatabaseName = "shop", .CollectionUID = "s1"}, false},
      {"collection created", {.Type = 2000, .DatabaseName = "shop", .CollectionUID = "s1"}, false},
      {"other collection", {.Type = 2300, .DatabaseName = "shop", .CollectionUID = "s2"}, false},
      {"other database", {.Type = 2300, .DatabaseName = "shed", .CollectionUID = "s1"}, false},
  };
  const auto filter = CreateLoggerEventFilter("shop", "s1");
  for (const Case& c : cases) EXPECT_EQ(filter(c.event), c.want) << c.name;
}

}  // namespace
}  // namespace corvanesync::cluster
