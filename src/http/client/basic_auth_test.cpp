/*
 * Pins the exact header value for a full credential and for an empty password, where the colon
 * stays.
 */
#include "http/client/basic_auth.h"

#include <gtest/gtest.h>

namespace corvanesync::http {
namespace {

TEST(BasicAuthorization, EncodesUserColonPasswordWithPadding) {
  EXPECT_EQ(BasicAuthorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(BasicAuthorization("root", ""), "Basic cm9vdDo=");
}

}  // namespace
}  // namespace corvanesync::http
