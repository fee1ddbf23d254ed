/*
 * Checks how a whole JSON reply and the elements of an array reply report their status, decode
 * members and fail. Each reply is built from a status and a literal body, so no server or
 * connection takes part. A reply splits its body when it is first parsed, while an element holds
 * members that are already split and derives its status from them.
 */
#include "driver/v1/http/response.h"

#include <gtest/gtest.h>

#include "driver/v1/errors.h"

namespace corvanesync::driver::http {
namespace {

// The fixed URL carries user info, a port, a path and a query, so the endpoint test can see which
// parts survive.
std::shared_ptr<httpJSONResponse> Reply(int status, std::string body) {
  return std::make_shared<httpJSONResponse>(status,
                                            corvanesync::http::Header{{"X-Corvane-Potential-Dirty-Read", "true"}},
                                            "http://user@127.0.0.1:8529/_api/x?y=1", std::move(body));
}

TEST(JsonResponse, EndpointAndHeaders) {
  auto r = Reply(200, "{}");
  EXPECT_EQ(r->Endpoint(), "http://user@127.0.0.1:8529");
  EXPECT_EQ(r->Header("x-corvane-potential-dirty-read"), "true");
  EXPECT_EQ(r->Header("missing"), "");
}

TEST(JsonResponse, CheckStatusReturnsTheServerRecordOrAGenericOne) {
  auto full = Reply(404, R"({"error":true,"code":404,"errorNum":1202,"errorMessage":"document not found"})");
  EXPECT_TRUE(full->CheckStatus({404}));
  auto err = full->CheckStatus({200});
  ASSERT_FALSE(err);
  EXPECT_EQ(*AsCorvaneError(err.error()),
            (CorvaneError{.HasError = true, .Code = 404, .ErrorNum = 1202, .ErrorMessage = "document not found"}));

  // None of these bodies holds an error record, so the message is built from the status alone; the
  // error still counts as not found because it carries 404.
  for (const char* body : {"{}", "not json", "[1]"}) {
    auto generic = Reply(404, body)->CheckStatus({200});
    ASSERT_FALSE(generic);
    EXPECT_EQ(generic.error().Message(), "Unexpected status code 404") << body;
    EXPECT_TRUE(IsNotFound(generic.error()));
  }
  // An empty list accepts no status, not even 200.
  EXPECT_FALSE(Reply(200, "{}")->CheckStatus({}));
}

TEST(JsonResponse, ArrayElementsHaveTheirOwnStatus) {
  // The last code, 4294967496, is 2^32 + 200: cut to 32 bits it would read 200 and turn a failed
  // element into a success, so 500 is expected.
  auto r = Reply(202, R"([{"error":true,"code":404},{"_key":"k"},{"error":true},{"error":null,"code":1},)"
                      R"({"error":true,"code":null},{"error":true,"code":4294967496}])");
  EXPECT_FALSE(r->ParseBody("")) << "an array is no object";
  auto elements = r->ParseArrayBody();
  ASSERT_TRUE(elements);
  std::vector<int> statuses;
  for (auto& e : *elements) statuses.push_back(e->StatusCode());
  EXPECT_EQ(statuses, (std::vector<int>{404, 200, 500, 200, 500, 500}));
  EXPECT_FALSE((*elements)[5]->CheckStatus({200})) << "a code out of range is no success";
  std::string key;
  ASSERT_TRUE((*elements)[1]->ParseBody("_key", key));
  EXPECT_EQ(key, "k");
  EXPECT_TRUE(IsNotFound((*elements)[0]->CheckStatus({200}).error()));
  EXPECT_EQ((*elements)[0]->ParseArrayBody().error().Message(), "ParseArrayBody not allowed");
  EXPECT_EQ((*elements)[0]->Endpoint(), "");
  EXPECT_FALSE(Reply(200, R"([1, 2])")->ParseArrayBody());
}

TEST(JsonResponse, FailedParseIsTriedAgainAndLeavesNoHalfState) {
  // The text breaks off after the second key, so the split fails as a whole and even the complete
  // member "a" is not delivered.
  auto r = Reply(200, R"({"a":1,"b":)");
  int64_t a = 7;
  EXPECT_FALSE(r->ParseBody("a", a));
  EXPECT_FALSE(r->ParseBody("a", a));
  EXPECT_EQ(a, 7);
}

TEST(JsonResponse, WholeBodyFillsARecordByExactKeyOnly) {
  // "Code" and "ErrorMessage" differ from the record's keys in case and are ignored, and a null
  // leaves HasError as it was.
  auto r = Reply(200, R"({"Code":500,"errorNum":7,"ErrorMessage":"x","error":null})");
  CorvaneError ce{.HasError = true, .Code = 1, .ErrorMessage = "kept"};
  ASSERT_TRUE(r->ParseBody("", ce));
  EXPECT_EQ(ce, (CorvaneError{.HasError = true, .Code = 1, .ErrorNum = 7, .ErrorMessage = "kept"}));
}

TEST(JsonResponse, DuplicateKeysKeepTheLastValue) {
  auto r = Reply(200, R"({"a":1,"a":2})");
  int64_t a = 0;
  ASSERT_TRUE(r->ParseBody("a", a));
  EXPECT_EQ(a, 2);
}

}  // namespace
}  // namespace corvanesync::driver::http
