/*
 * Pins the JSON of queue configurations, direct-queue records and tokens, and the rules for
 * comparing and copying them. The configuration tests start from one sample built by a helper and
 * change their own copies. The authentication test instead changes one object step by step, so its
 * order matters.
 */
#include <gtest/gtest.h>

#include "json/codec.h"
#include "syncapi/authentication.h"
#include "syncapi/direct_mq.h"
#include "syncapi/mq_config.h"

namespace corvanesync::syncapi {
namespace {

using std::chrono::seconds;

// Two endpoints are the least that lets a test swap their order. A new value is returned on each
// call, so changes in one test don't reach another.
MessageQueueConfig Config() {
  MessageQueueConfig c;
  c.Endpoints = {"https://m1:8629", "https://m2:8629"};
  c.Authentication.ClientToken = "tok";
  c.Authentication.CACertificate = "ca";
  return c;
}

TEST(MessageQueueConfig, GoldenJsonWithAndWithoutTokenLifetime) {
  const std::string plain =
      R"({"endpoints":["https://m1:8629","https://m2:8629"],"authentication":{"clientCertificate":"",)"
      R"("clientKey":"","clientToken":"tok","caCertificate":"ca"}})";
  EXPECT_EQ(json::Marshal(Config()).value(), plain);
  MessageQueueConfigExt ext;
  // Only the inherited part is assigned, so the token lifetime stays zero. A zero lifetime is left
  // out, and the text equals that of the plain configuration.
  static_cast<MessageQueueConfig&>(ext) = Config();
  EXPECT_EQ(json::Marshal(ext).value(), plain);
  ext.TokenTTL = seconds(60);
  // Cuts the closing brace and appends the lifetime in nanoseconds: 60 seconds become 60000000000.
  const std::string withTTL = plain.substr(0, plain.size() - 1) + R"(,"token-ttl":60000000000})";
  EXPECT_EQ(json::Marshal(ext).value(), withTTL);
  MessageQueueConfigExt back;
  ASSERT_TRUE(json::Unmarshal(withTTL, back));
  EXPECT_EQ(back.TokenTTL, seconds(60));
  // The lifetime of 60 seconds does not matter here, since Equals looks at the plain configuration
  // only.
  EXPECT_TRUE(back.Equals(Config()));

  EXPECT_EQ(json::Marshal(MessageQueueConfig{}).value(),
            R"({"endpoints":null,"authentication":{"clientCertificate":"","clientKey":"","clientToken":"",)"
            R"("caCertificate":""}})");
  // Unlike the extended configuration, this request writes a zero lifetime.
  EXPECT_EQ(json::Marshal(UpdateMQConfigRequest{.ID = "t1", .Token = "x", .TokenTTL = {}}).value(),
            R"({"id":"t1","token":"x","token-ttl":0})");
}

TEST(MessageQueueConfig, EqualsNeedsTheSameOrderAndCloneIsIndependent) {
  const MessageQueueConfig a = Config();
  MessageQueueConfig b = a;
  b.Endpoints = {"https://m2:8629", "https://m1:8629"};
  EXPECT_FALSE(a.Equals(b));
  b = a;
  b.Authentication.ClientToken = "new";
  EXPECT_FALSE(a.Equals(b));

  MessageQueueConfigExt ext;
  static_cast<MessageQueueConfig&>(ext) = a;
  ext.TokenTTL = seconds(5);
  // Clone returns the plain type, so the lifetime of 5 seconds is not carried over. Adding an
  // endpoint to the clone must leave two in the source.
  MessageQueueConfig clone = ext.Clone();
  EXPECT_TRUE(clone.Equals(a));
  clone.Endpoints = clone.Endpoints.Merge(std::vector<std::string>{"https://m3:8629"});
  EXPECT_EQ(ext.Endpoints.size(), 2u);
}

TEST(DirectMQRecords, GoldenJson) {
  DirectMQTopicEndpoint ep{
      .Endpoint = {"https://w1:8729"}, .CACertificate = "ca", .Token = "t", .TokenTTL = seconds(1)};
  EXPECT_EQ(json::Marshal(ep).value(),
            R"({"endpoint":["https://w1:8729"],"caCertificate":"ca","token":"t","token-ttl":1000000000})");

  // One message is an object and the other a string: the payload is kept as JSON text, whatever
  // its kind, and goes back out unchanged.
  const std::string messages = R"({"messages":[{"offset":7,"message":{"k":[1,2]}},{"offset":8,"message":"x"}]})";
  GetDirectMQMessagesResponse r;
  ASSERT_TRUE(json::Unmarshal(messages, r));
  ASSERT_EQ(r.Messages.size(), 2u);
  EXPECT_EQ(r.Messages[0].Offset, 7);
  EXPECT_EQ(r.Messages[0].Message.View(), R"({"k":[1,2]})");
  EXPECT_EQ(json::Marshal(r).value(), messages);
  // Without messages the key is left out, so an empty answer is {}.
  EXPECT_EQ(json::Marshal(GetDirectMQMessagesResponse{}).value(), "{}");

  EXPECT_EQ(json::Marshal(CommitDirectMQMessageRequest{.Offset = 9}).value(), R"({"offset":9})");
  EXPECT_EQ(json::Marshal(DirectMQToken{.Token = "a", .TokenTTL = {}}).value(), R"({"token":"a","token-ttl":0})");
  EXPECT_EQ(json::Marshal(DirectMQTokenRequest{.Token = "a"}).value(), R"({"token":"a"})");
  EXPECT_EQ(json::Marshal(SetDirectMQTopicTokenRequest{.Token = "a", .TokenTTL = seconds(2)}).value(),
            R"({"token":"a","token-ttl":2000000000})");
}

TEST(Authentication, ComparesTlsOnlyAndServesAsCredentialProvider) {
  syncapi::TLSAuthentication tls;
  tls.ClientCertificate = "c";
  tls.CACertificate = "ca";
  Authentication a = NewAuthentication(tls, "jwt");
  EXPECT_EQ(a.GetJWTSecret(), "jwt");
  EXPECT_EQ(a.GetUserName(), "");
  EXPECT_EQ(a.GetPassword(), "");
  a.SetJWTSecret("jwt2");
  a.Username = "root";
  a.Password = "pw";
  // The four TLS values are joined by slashes. The client key and token are empty, which leaves
  // three slashes in a row between "c" and "ca".
  EXPECT_EQ(a.String(), "c///ca:jwt2:root:pw");
  // The JWT secret, user name and password all differ here and are ignored. Changing the client
  // key below makes the values unequal even though the JWT secrets match.
  EXPECT_TRUE(a.Equals(NewAuthentication(tls, "other")));
  tls.ClientKey = "k";
  EXPECT_FALSE(a.Equals(NewAuthentication(tls, "jwt2")));
}

}  // namespace
}  // namespace corvanesync::syncapi
