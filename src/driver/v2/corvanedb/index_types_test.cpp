/*
 * Pins the exact JSON bytes of an index description, since digests of that text are compared
 * between clusters. Three builders make a bare, a regular and an inverted index, and the one test
 * writes each of them, compares text and SHA-256 digest with fixed values, then reads the text
 * back and writes it again. A change in member order, escaping or left-out rules fails here.
 */
#include "driver/v2/corvanedb/index_types.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "json/codec.h"

namespace corvanesync::corvanedb {
namespace {

// Returns the digest as lowercase hex. The check is an EXPECT because a gtest ASSERT cannot be
// used in a function that returns a value.
std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr), 1);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: the byte 0xfc gives 15 and 12, so "fc".
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

// Sets neither option record, so both are written as null rather than left out.
IndexResponse NameTypeId() {
  IndexResponse r;
  r.Name = "primary";
  r.Type = "persistent";
  r.Shared.ID = "coll/0";
  return r;
}

IndexResponse Regular() {
  IndexResponse r;
  r.Name = "idx_1";
  r.Type = "persistent";
  r.Shared.ID = "coll/12";
  // An optional that holds false is still written; only an absent one, such as IsNewlyCreated
  // here, is left out.
  r.Shared.Unique = false;
  r.Shared.Sparse = true;
  IndexOptions o;
  o.Fields = {"a", "b<c"};
  o.Estimates = true;
  // Covers the number format: the exponent is written as 1e-7, without a padding zero.
  o.SelectivityEstimate = 1e-7;
  o.Deduplicate = false;
  o.CacheEnabled = true;
  o.StoredValues = {"x"};
  r.RegularIndex = o;
  return r;
}

IndexResponse Inverted() {
  IndexResponse r;
  r.Name = "inv";
  r.Type = "inverted";
  r.Shared.ID = "coll/13";
  InvertedIndexOptions o;
  InvertedIndexField f;
  f.Name = "body";
  f.Analyzer = "text_en";
  f.Features = {"frequency", "position"};
  f.TrackListPositions = true;
  InvertedIndexNestedField sub;
  sub.Name = "sub";
  // Nests a second level, so the recursive record is covered too.
  sub.Nested.emplace_back();
  sub.Nested.back().Name = "leaf";
  f.Nested.push_back(sub);
  o.Fields.push_back(f);
  o.PrimarySort.emplace();
  // The false sort direction is still written, as "asc" has no omitempty, whereas the false
  // TrackListPositions of the options is left out.
  o.PrimarySort->Fields = {{"ts", false}};
  o.PrimarySort->Compression = "lz4";
  o.Analyzer = "identity";
  o.IncludeAllFields = false;
  o.CommitIntervalMsec = 1000;
  ConsolidationPolicy p;
  p.Type = "tier";
  // The tier members appear beside "type" in the same object, not under a key of their own.
  p.Tier.SegmentsMin = 1;
  p.Tier.SegmentsBytesFloor = 2097152;
  o.ConsolidationPolicy = p;
  o.WriteBufferSizeMax = 33554432;
  r.InvertedIndex = o;
  return r;
}

// The bytes that the sync master hashes: both clusters must produce the
// same text, hence the same digest, for equal indexes.
TEST(IndexResponse, WritesTheHashedWireFormExactly) {
  // The text shows where a difference lies; the digest confirms the same bytes as they are hashed.
  const struct {
    IndexResponse index;
    std::string text;
    std::string sha256;
  } cases[] = {
      {NameTypeId(), R"({"name":"primary","type":"persistent","id":"coll/0","indexes":null,"invertedIndexes":null})",
       "fcd7f6684e8c0aa9bd250ae3e6e52db1406034bdce2ed2a27532a42a0c477b1f"},
      {Regular(),
       R"({"name":"idx_1","type":"persistent","id":"coll/12","unique":false,"sparse":true,"indexes":)"
       R"({"fields":["a","b\u003cc"],"estimates":true,"selectivityEstimate":1e-7,"deduplicate":false,)"
       R"("cacheEnabled":true,"storedValues":["x"]},"invertedIndexes":null})",
       "e40ba1f60934e1e0f726a0913688bb3391a5e68caef768f97c59bcb7b7e303e6"},
      {Inverted(),
       R"({"name":"inv","type":"inverted","id":"coll/13","indexes":null,"invertedIndexes":{"fields":)"
       R"([{"name":"body","analyzer":"text_en","features":["frequency","position"],"trackListPositions":true,)"
       R"("nested":[{"name":"sub","nested":[{"name":"leaf"}]}]}],"primarySort":{"fields":[{"field":"ts",)"
       R"("asc":false}],"compression":"lz4"},"analyzer":"identity","includeAllFields":false,)"
       R"("commitIntervalMsec":1000,"consolidationPolicy":{"type":"tier","segmentsMin":1,)"
       R"("segmentsBytesFloor":2097152},"writebufferSizeMax":33554432}})",
       "faef86235bdef640b60d60da940277bd78cc558b0beb49e558d5740f3b1edda2"},
  };
  for (const auto& c : cases) {
    const std::string text = json::Marshal(c.index).value();
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(Sha256Hex(text), c.sha256);

    // Reading the text back and writing it again gives the same bytes.
    IndexResponse back;
    // A null option record must come back as absent: read as an empty record, it would be written
    // as {} and change the digest.
    ASSERT_TRUE(json::Unmarshal(text, back));
    EXPECT_EQ(json::Marshal(back).value(), text);
  }
}

}  // namespace
}  // namespace corvanesync::corvanedb
