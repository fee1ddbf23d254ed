/*
 * Checks that the list predicates accept an empty JSON array and reject an object, and that the
 * pointer form answers false for null.
 */
#include "driver/v2/utils/lists.h"

#include <gtest/gtest.h>

namespace corvanesync::utils {
namespace {

TEST(Lists, ArraysAreListsAndOnlyNonNullReferencesToThemAreListPointers) {
  const nlohmann::json empty = nlohmann::json::array();
  const nlohmann::json record = {{"_key", "a"}};
  EXPECT_TRUE(IsList(empty));
  EXPECT_FALSE(IsList(record));
  EXPECT_TRUE(IsListPtr(&empty));
  EXPECT_FALSE(IsListPtr(&record));
  EXPECT_FALSE(IsListPtr(nullptr));
}

}  // namespace
}  // namespace corvanesync::utils
