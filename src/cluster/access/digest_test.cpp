#include "cluster/access/digest.h"

#include <gtest/gtest.h>

namespace corvanesync::access {
namespace {

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  constexpr std::string_view kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(Sha256Hex("abc").value(), kAbc);
  Sha256 pieces;
  ASSERT_TRUE(pieces.Write("a"));
  ASSERT_TRUE(pieces.Write(""));
  ASSERT_TRUE(pieces.Write("bc"));
  EXPECT_EQ(pieces.HexSum().value(), kAbc);
  // The digest has ended: nothing more goes in or comes out.
  EXPECT_FALSE(pieces.Write("d"));
  EXPECT_FALSE(pieces.HexSum());
}

}  // namespace
}  // namespace corvanesync::access
