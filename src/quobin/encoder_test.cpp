/*
 * Marshals small record types and checks the resulting values key by key, as hex bytes, or against
 * the text of the JSON codec. The records are described once with `CS_RECORD`, and both codecs
 * work from that description. `Mode` has a JSON codec of its own, which can succeed, fail or write
 * broken text, so that each way through the encoder's JSON detour is taken.
 */
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/codec.h"
#include "quobin/dumper.h"
#include "quobin/encoder.h"
#include "quobin/errors.h"
#include "quobin/iterator.h"
#include "quobin/value_testing.h"

namespace corvanesync::quobin {
namespace encodertest {

struct Part {
  std::string name;
  int64_t size = 0;
};
CS_RECORD(Part, CS_FIELD(name, "name"), CS_FIELD(size, "size"))

struct Meta {
  std::string id;
  std::string rev;
};
CS_RECORD(Meta, CS_FIELD(id, "_id"), CS_FIELD(rev, "_rev"))

struct Doc {
  // Embedded, so its `_id` and `_rev` become keys of the document itself, with no `meta` object
  // around them.
  Meta meta;
  std::string key;
  int64_t count = 0;
  uint32_t small = 0;
  double score = 0;
  bool on = false;
  std::vector<std::string> tags;
  std::map<std::string, int> labels;
  std::map<int, std::string> byNumber;
  std::optional<Part> part;
  // `SampleDoc` leaves this null to get a Null value. It also makes the record movable but not
  // copyable.
  std::unique_ptr<Part> missing;
  Part always;
  nlohmann::json extra;
  int64_t skipped = 0;
  Part emptyRecord;
};
// The order here is the order in which fields are added; lookups by name go through the index
// table, which the builder sorts.
CS_RECORD(Doc, CS_EMBED(meta), CS_FIELD(key, "_key"), CS_FIELD(count, "count"), CS_FIELD(small, "small"),
          CS_FIELD(score, "score"), CS_FIELD(on, "on"), CS_FIELD(tags, "tags"), CS_FIELD(labels, "labels"),
          CS_FIELD(byNumber, "byNumber"), CS_FIELD(part, "part"), CS_FIELD(missing, "missing"),
          CS_FIELD(always, "always"), CS_FIELD(extra, "extra"), CS_FIELD(skipped, "skipped", omitempty),
          CS_FIELD(emptyRecord, "emptyRecord", omitempty))

Doc SampleDoc() {
  Doc d;
  d.meta = {"c/1", "_r1"};
  d.key = "1";
  d.count = -300;
  d.small = 200;
  d.score = 2.5;
  d.on = true;
  d.tags = {"a", "b"};
  d.labels = {{"z", 1}, {"a", 2}};
  // Numeric and text order differ for these two keys: 9 comes before 10, but "10" before "9", as
  // the character 1 sorts before 9.
  d.byNumber = {{9, "nine"}, {10, "ten"}};
  d.part = Part{"p", 7};
  d.always = Part{"q", 0};
  // nlohmann reads a list of pairs that start with a string as an object, so this is an object
  // whose `x` is an array of three.
  d.extra = nlohmann::json{{"x", {1, 2.5, nullptr}}};
  return d;
}

struct Quoted {
  int64_t negative = 0;
  uint64_t positive = 0;
  bool flag = false;
  double half = 0;
  double nan = 0;
  float single = 0;
  std::string text;
  // When unset this gives Null, not a String: the encoder tests the pointer before it passes
  // `quoted` on to the content.
  std::optional<int64_t> pointed;
};
CS_RECORD(Quoted, CS_FIELD(negative, "negative", quoted), CS_FIELD(positive, "positive", quoted),
          CS_FIELD(flag, "flag", quoted), CS_FIELD(half, "half", quoted), CS_FIELD(nan, "nan", quoted),
          CS_FIELD(single, "single", quoted), CS_FIELD(text, "text", quoted), CS_FIELD(pointed, "pointed", quoted))

struct WithBytes {
  // A vector of bytes is matched before vectors in general, so this is one Binary, while `chunks`
  // is an Array of Binary values.
  std::vector<uint8_t> raw;
  std::vector<std::vector<uint8_t>> chunks;
};
CS_RECORD(WithBytes, CS_FIELD(raw, "raw"), CS_FIELD(chunks, "chunks"))

struct Node {
  // Shared ownership lets a node point back to itself, as the cycle test needs.
  std::shared_ptr<Node> next;
};
CS_RECORD(Node, CS_FIELD(next, "next"))

struct Holder {
  Slice value;
};
CS_RECORD(Holder, CS_FIELD(value, "value"))

// A type with its own JSON form: written as a name, or failing, or writing
// text that is not JSON.
enum class Mode { kFast, kBroken, kGarbled };

}  // namespace encodertest
}  // namespace corvanesync::quobin

// A specialization has to be declared in a namespace that encloses the template, so the test's
// namespace is closed above and reopened below. It must also come before the first use that
// instantiates it.
template <>
struct corvanesync::json::Codec<corvanesync::quobin::encodertest::Mode> {
  static constexpr std::string_view kTypeName = "Mode";
  // `EncodeValue` looks for a JSON codec before it looks for an enum, so a `Mode` is written by
  // this function and not as its underlying integer. `kGarbled` returns Ok here; its error arises
  // only when the encoder parses the text.
  static Status Encode(Writer& w, const corvanesync::quobin::encodertest::Mode& m) {
    using corvanesync::quobin::encodertest::Mode;
    if (m == Mode::kBroken) return Fail(errors::New("no such mode"));
    w.Raw(m == Mode::kFast ? "\"fast\"" : "[}");
    return Ok();
  }
};

namespace corvanesync::quobin {
namespace encodertest {
namespace {

TEST(Encoder, RecordsBecomeObjectsWithTheirKeys) {
  const Doc d = SampleDoc();
  const auto s = Marshal(d);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(s->IsSorted());
  EXPECT_EQ(s->Get("_id")->GetString().value(), "c/1");  // promoted from the embedded record
  EXPECT_EQ(s->Get("_key")->GetString().value(), "1");
  EXPECT_EQ(s->Get("count")->GetInt().value(), -300);
  // The unsigned C++ type decides this, not the value: 200 would fit an Int as well.
  EXPECT_TRUE(s->Get("small")->IsUInt());
  EXPECT_EQ(s->Get("score")->GetDouble().value(), 2.5);
  EXPECT_TRUE(s->Get("part", "name")->IsEqualString("p").value());
  EXPECT_TRUE(s->Get("missing")->IsNull());
  EXPECT_EQ(s->Get("always", "size")->GetInt().value(), 0);
  EXPECT_TRUE(s->Get("extra", "x")->At(2)->IsNull());
  // omitempty: a zero integer is left out; a record never counts as empty.
  EXPECT_FALSE(s->HasKey("skipped").value());
  EXPECT_TRUE(s->HasKey("emptyRecord").value());
  // Integer map keys go by their text.
  EXPECT_EQ(s->Get("byNumber")->KeyAt(0)->GetString().value(), "10");
  EXPECT_EQ(s->Get("byNumber")->KeyAt(1)->GetString().value(), "9");
  // and are stored in that order, not only indexed in it.
  auto stored = NewObjectIterator(s->Get("byNumber").value(), true).value();
  // `KeyAt` above goes by the index; this iterator goes by storage, which shows that the encoder
  // sorted the entries before adding them.
  EXPECT_EQ(stored.Key()->GetString().value(), "10");
}

TEST(Encoder, CarriesWhatTheJSONCodecWrites) {
  const Doc d = SampleDoc();
  const std::string viaQuobin = Marshal(d)->JSONString().value();
  // Parsing both sides makes key order and spelling irrelevant, so only the content is compared.
  // The sample has no bytes or NaN, for which the dumper writes null or fails.
  EXPECT_EQ(nlohmann::json::parse(viaQuobin), nlohmann::json::parse(json::Marshal(d).value()));
}

TEST(Encoder, QuotedScalarsAreStrings) {
  const Quoted q{.negative = -5,
                 .positive = 12,
                 .flag = true,
                 .half = 1.5,
                 .nan = std::nan(""),
                 .single = 0.1f,
                 .text = "abc",
                 .pointed = 1000000};
  const Slice s = Marshal(q).value();
  EXPECT_EQ(s.Get("negative")->GetString().value(), "-5");
  EXPECT_EQ(s.Get("positive")->GetString().value(), "12");
  EXPECT_EQ(s.Get("flag")->GetString().value(), "true");
  EXPECT_EQ(s.Get("half")->GetString().value(), "1.5");
  EXPECT_EQ(s.Get("nan")->GetString().value(), "NaN");
  // The float is widened to double before it is written, and the shortest text for that double
  // shows the rounding of 0.1f.
  EXPECT_EQ(s.Get("single")->GetString().value(), "0.10000000149011612");
  EXPECT_EQ(s.Get("text")->GetString().value(), "\"abc\"");
  // An integer is written in plain digits at any size, while the double 1e6 below turns to
  // exponent form.
  EXPECT_EQ(s.Get("pointed")->GetString().value(), "1000000");
  Quoted special;
  special.text = "<a&b>\n";
  special.half = 1e6;
  const Slice t = Marshal(special).value();
  // The JSON writer also escapes <, > and &, and these escapes are part of the stored characters.
  EXPECT_EQ(t.Get("text")->GetString().value(), R"("\u003ca\u0026b\u003e\n")");
  EXPECT_EQ(t.Get("half")->GetString().value(), "1e+06");
}

TEST(Encoder, BytesAreBinary) {
  const WithBytes w{.raw = {1, 2, 3}, .chunks = {{}, {0xff}}};
  const Slice s = Marshal(w).value();
  EXPECT_EQ(s.Get("raw")->GetBinaryLength().value(), 3u);
  EXPECT_EQ(s.Get("chunks")->At(1)->GetBinary()->front(), 0xff);
  // Empty bytes stay a Binary of length 0 and do not turn into Null.
  EXPECT_EQ(s.Get("chunks")->At(0)->GetBinaryLength().value(), 0u);
}

TEST(Encoder, TopLevelValues) {
  EXPECT_EQ(Marshal(std::optional<int>())->String(), "18");
  // 128 is one past the largest signed one-byte integer, so two bytes follow the head, low byte
  // first: 80 00.
  EXPECT_EQ(Marshal(int64_t{128})->String(), "218000");
  EXPECT_EQ(Marshal(std::vector<int>{})->String(), "01");
  EXPECT_EQ(Marshal(std::map<std::string, int>{})->String(), "0a");
  EXPECT_EQ(Marshal(std::string("ab"))->String(), "426162");
}

TEST(Encoder, ASliceIsEmbeddedAsItIs) {
  const Slice inner = FromHex("02 04 31 32");
  const Slice s = Marshal(Holder{inner}).value();
  // Eight hex digits are the four bytes of `inner`, unchanged.
  EXPECT_EQ(s.Get("value")->String().substr(0, 8), "02043132");
}

TEST(Encoder, TypesWithTheirOwnJSONForm) {
  // The codec's text is parsed, so the value is the bare name, without the JSON quotes.
  EXPECT_EQ(Marshal(Mode::kFast)->GetString().value(), "fast");
  const auto broken = Marshal(Mode::kBroken);
  ASSERT_FALSE(broken);
  ASSERT_NE(AsRecord<MarshalerError>(broken.error()), nullptr);
  EXPECT_EQ(broken.error().Message(), "error calling MarshalQBin for type Mode: no such mode");
  const auto garbled = Marshal(Mode::kGarbled);
  ASSERT_FALSE(garbled);
  ASSERT_NE(AsRecord<MarshalerError>(garbled.error()), nullptr);
  // The parser's own error stays reachable inside the `MarshalerError`.
  EXPECT_NE(AsRecord<ParseError>(AsRecord<MarshalerError>(garbled.error())->Err), nullptr);
}

TEST(Encoder, ACycleOfSharedPointersEndsAtTheDepthBound) {
  auto n = std::make_shared<Node>();
  n->next = n;
  // Each round through the pointer opens one more object, so the encoder stops when 1000 are open.
  const auto s = Marshal(*n);
  // The cycle has to be broken before the assertion: a failing ASSERT returns at once, and the
  // node would then keep itself alive.
  n->next.reset();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "exceeded max depth of 1000");
  const auto chain = Marshal(Node{std::make_shared<Node>()});
  ASSERT_TRUE(chain);
  EXPECT_TRUE(chain->Get("next", "next")->IsNull());
}

}  // namespace
}  // namespace encodertest
}  // namespace corvanesync::quobin
