/*
 * Checks that looking up a query parameter decodes percent escapes, takes the first of repeated
 * keys and yields empty for a blank or absent one.
 */
#include "syncapi/server/query.h"

#include <gtest/gtest.h>

namespace corvanesync::syncapi {
namespace {

TEST(GetQueryValue, FirstDecodedValueOrEmpty) {
  httpserver::Request r;
  r.raw_query = "shard=3&database=my%20db&shard=4&collection=";
  EXPECT_EQ(GetQueryValue(r, "shard"), "3");
  EXPECT_EQ(GetQueryValue(r, "database"), "my db");
  EXPECT_EQ(GetQueryValue(r, "collection"), "");
  EXPECT_EQ(GetQueryValue(r, "missing"), "");
}

}  // namespace
}  // namespace corvanesync::syncapi
