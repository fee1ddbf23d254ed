/*
 * Exercises the Decoder on whole in-memory buffers through its token, value, raw and skip calls,
 * then checks it against the Writer and nlohmann-json. The first tests use fixed texts with known
 * tokens, offsets and error positions, and long strings with one special byte moved across block
 * boundaries. The later ones draw values from seeded generators: RandomValue builds a value, the
 * Writer turns it into text, and Unmarshal and Retokenize must bring the same value and bytes
 * back. Damaged and broken texts are also fed in, to check the kind and offset of the failures and
 * that Skip agrees with a JSON parser on what is valid.
 */
#include "json/decoder.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/utils/utf8.h"
#include "json/codec.h"
#include "json/errors.h"

namespace corvanesync::json {
namespace {

// The defaults matter: a key absent from the input leaves its member as it was, so `{"n":3}` gives
// an empty `s`.
struct Doc {
  int64_t n = 0;
  std::string s;
};
CS_RECORD(Doc, CS_FIELD(n, "n"), CS_FIELD(s, "s"))

std::string Describe(const Token& t) {
  switch (t.kind) {
    case TokenKind::kBeginObject:
      return "{";
    case TokenKind::kEndObject:
      return "}";
    case TokenKind::kBeginArray:
      return "[";
    case TokenKind::kEndArray:
      return "]";
    case TokenKind::kString:
      return "s:" + t.text;
    case TokenKind::kNumber:
      return "n:" + t.text;
    case TokenKind::kTrue:
      return "true";
    case TokenKind::kFalse:
      return "false";
    case TokenKind::kNull:
      return "null";
  }
  // Reached only by a kind outside the cases above; it gives a text that matches no expected
  // token.
  return "?";
}

TEST(Decoder, TokensKeepNumberTextAndOffsets) {
  Decoder d(R"( {"a": [1.50, "x\n", true, null, -12345678901234567890123e-2], "b" : {}} )");
  std::vector<std::string> got;
  std::vector<std::size_t> offsets;
  for (;;) {
    auto t = d.NextToken();
    if (!t) {
      EXPECT_TRUE(errors::IsEOF(t.error())) << t.error().Message();
      break;
    }
    got.push_back(Describe(*t));
    offsets.push_back(t->offset);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"{", "s:a", "[", "n:1.50", "s:x\n", "true", "null",
                                           "n:-12345678901234567890123e-2", "]", "s:b", "{", "}", "}"}));
  // Offsets count from the start of the buffer, leading space included, and point at a token's
  // first byte. Commas and colons give no token but take up room: the 27-byte number at 33 ends at
  // 60, where `]` stands.
  EXPECT_EQ(offsets, (std::vector<std::size_t>{1, 2, 7, 8, 14, 21, 27, 33, 60, 63, 69, 70, 71}));
}

TEST(Decoder, TokenGrammarErrorsCarryTheirOffset) {
  // The offset is that of the first byte that cannot continue the text, or the text's length when
  // it ends too soon: `[` fails at 1. In `["\q"]` it is the `q` at 3, not the backslash at 2.
  const struct {
    const char* text;
    std::size_t offset;
  } cases[] = {
      {"[1 2]", 3}, {"[1,,2]", 3}, {"{1:2}", 1}, {R"({"a" 1})", 5}, {R"({"a":1,})", 7},
      {"[1}", 2},   {"]", 0},      {"[", 1},     {R"(["\q"])", 3},
  };
  for (const auto& c : cases) {
    Decoder d(c.text);
    Error err;
    // The fault may come after several good tokens: `{"a":1,}` gives `{`, the key and 1 before the
    // fourth call fails. The bound ends the loop if no error comes, and the assertion below then
    // reports it.
    for (int i = 0; i < 10 && !err; ++i) {
      auto t = d.NextToken();
      if (!t) err = t.error();
    }
    ASSERT_TRUE(err) << c.text;
    const auto* e = errors::As<SyntaxError>(err);
    ASSERT_NE(e, nullptr) << c.text << ": " << err.Message();
    EXPECT_EQ(e->Offset, c.offset) << c.text << ": " << err.Message();
  }
}

TEST(Decoder, MoreAndDecodeWalkALargeArrayOneElementAtATime) {
  // The second element also covers a key that differs from the field's name in case (`S` for `s`)
  // and an unknown key whose nested value has to be passed over.
  Decoder d(R"([{"n":1,"s":"a"}, {"n":2,"S":"b","extra":[1,{}]} ,{"n":3}])");
  ASSERT_EQ(d.NextToken()->kind, TokenKind::kBeginArray);
  std::vector<Doc> docs;
  while (d.More()) {
    // A fresh record for each element, since a key missing from the input would otherwise leave
    // the previous element's value in place.
    Doc doc;
    ASSERT_TRUE(d.Decode(doc));
    docs.push_back(doc);
  }
  ASSERT_EQ(d.NextToken()->kind, TokenKind::kEndArray);
  EXPECT_TRUE(errors::IsEOF(d.NextToken().error()));
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[1].n, 2);
  EXPECT_EQ(docs[1].s, "b");
  EXPECT_EQ(docs[2].s, "");

  // More has to look past the space to see that the array is already closed.
  Decoder empty("[ ]");
  ASSERT_TRUE(empty.NextToken());
  EXPECT_FALSE(empty.More());

  Decoder two("[1,2]");
  ASSERT_TRUE(two.NextToken());
  int a = 0;
  ASSERT_TRUE(two.More());
  ASSERT_TRUE(two.Decode(a));
  ASSERT_TRUE(two.More());
  ASSERT_TRUE(two.Decode(a));
  EXPECT_EQ(a, 2);
  EXPECT_FALSE(two.More());
}

// Long strings are scanned in wide blocks; whatever block and offset a
// special byte falls on (escape, non-ASCII, control character), reading,
// skipping and taking the raw text stop on it as for a short string.
TEST(Decoder, LongStringsStopAtEachSpecialByteWhereverItFalls) {
  struct Special {
    std::string text;  // as written inside the string
    std::string read;  // as ReadString gives it
    // False for text that reading, skipping and taking raw must all refuse, as with a bare control
    // character.
    bool valid = true;
  };
  const Special specials[] = {{"\\n", "\n"}, {"\\\"", "\""}, {"\xc3\xa9", "\xc3\xa9"}, {"\x01", "", false}};
  for (const Special& sp : specials) {
    // The opening quote shifts the special text by one, so position 15 puts it at byte 16 of the
    // input and 63 at byte 64. The values lie on and around multiples of 16, 32, 64 and 256; 447
    // leaves a single plain byte after it.
    for (size_t pos : {0, 1, 15, 16, 17, 31, 32, 63, 64, 65, 127, 255, 256, 300, 447}) {
      SCOPED_TRACE(testing::Message() << "special " << testing::PrintToString(sp.text) << " at " << pos);
      std::string plain(448, 'x');
      // Changing letters rather than one repeated letter, so that a block dropped, repeated or
      // copied to the wrong place shows in the comparison.
      for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>('a' + i % 26);
      const std::string text = "\"" + plain.substr(0, pos) + sp.text + plain.substr(pos) + "\"";
      std::string read;
      const bool read_ok = Decoder(text).ReadString(read).has_value();
      const bool skip_ok = Decoder(text).Skip().has_value();
      // The result is compared after this temporary Decoder is gone, so `text` has to outlive it.
      auto raw = Decoder(text).ReadRaw();
      EXPECT_EQ(read_ok, sp.valid);
      EXPECT_EQ(skip_ok, sp.valid);
      EXPECT_EQ(raw.has_value(), sp.valid);
      if (!sp.valid) continue;
      EXPECT_EQ(read, plain.substr(0, pos) + sp.read + plain.substr(pos));
      // The raw text keeps its quotes and its escapes undecoded, unlike what ReadString gives.
      EXPECT_EQ(raw.value_or(""), text);
    }
  }
}

// Given marks of the text's blocks, long strings skip the blocks marked
// plain and stop on each special byte as without marks, whether the marks
// were made in pieces of any size, whole, or only for a first part. The
// text spans three words of marks (64 blocks each).
TEST(Decoder, MarkedBlocksStopAtEachSpecialByteAsUnmarkedOnes) {
  const std::string specials[] = {"\\n", "\\\"", "\xc3\xa9", "\x01"};
  std::string plain(9000, 'x');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>('a' + i % 26);
  for (const std::string& sp : specials) {
    // `["` shifts the special text by two. With 64-byte blocks a word of marks covers 4096 bytes,
    // so 4093 puts it at byte 4095, the last of the first word, and 4094 at byte 4096, the first
    // of the second; 8189 and 8190 do the same at 8192.
    for (size_t pos : {0, 63, 64, 65, 127, 128, 300, 511, 512, 700, 959, 960, 4093, 4094, 4157, 8189, 8190, 8999}) {
      const auto text =
          std::make_shared<const std::string>("[\"" + plain.substr(0, pos) + sp + plain.substr(pos) + "\",1]");
      // The string read from the array, or an error.
      auto read = [](Decoder&& d) -> Result<std::string> {
        std::string out;
        CS_CHECK(d.BeginArray());
        CS_CHECK(d.NextElement(true));
        CS_CHECK(d.ReadString(out));
        // Going on to the element `1` shows that the string ended exactly at its closing quote; a
        // scan that ran past it could still have returned plausible text.
        CS_CHECK(d.NextElement(false));
        if (CS_TRY(d.ReadRaw()) != "1") return Fail(errors::New("not the next element"));
        return out;
      };
      const auto want = read(Decoder(*text));
      // The unmarked decoder sets the expectation, so the control character must fail with marks
      // as it does without them.
      const bool want_ok = Decoder(*text).Skip().has_value();
      EXPECT_EQ(want.has_value(), want_ok);
      // Zero is not a piece size here: it selects the case where marks cover only the first half,
      // and the rest must be scanned without them.
      for (size_t piece : {size_t{1}, size_t{63}, size_t{100}, size_t{4096}, size_t{5000}, size_t{0}}) {
        SCOPED_TRACE(testing::Message() << testing::PrintToString(sp) << " at " << pos << ", pieces of " << piece);
        SpecialBlocks marks;
        if (piece == 0) {
          // Only the first half is marked.
          marks.Mark(std::string_view(*text).substr(0, text->size() / 2), false);
        } else {
          // Mark gets the whole prefix so far, not just the new bytes, with false while more is to
          // come. The loop stops short of the full length, so the call with true is the one that
          // completes the text: pieces of 5000 give one prefix of 5000 bytes, then everything.
          for (size_t end = piece; end < text->size(); end += piece)
            marks.Mark(std::string_view(*text).substr(0, end), false);
          marks.Mark(*text, true);
        }
        EXPECT_EQ(Decoder(text, &marks).Skip().has_value(), want_ok);
        const auto got = read(Decoder(text, &marks));
        ASSERT_EQ(got.has_value(), want.has_value());
        if (got) {
          EXPECT_EQ(*got, *want);
        }
      }
    }
  }
}

TEST(Decoder, ConcatenatedValuesAreReadInTurn) {
  Decoder d("{\"n\":1}{\"n\":2}\n {\"n\":3}\n");
  std::vector<int64_t> ns;
  // At the top level More turns false at the end of the input, so the newline after the last value
  // must not count as another one.
  while (d.More()) {
    Doc doc;
    ASSERT_TRUE(d.Decode(doc));
    ns.push_back(doc.n);
  }
  EXPECT_EQ(ns, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_TRUE(errors::IsEOF(d.PeekByte().error()));

  Decoder raw(R"([ {"a":[1,2]} , "x" ])");
  ASSERT_TRUE(raw.NextToken());
  EXPECT_EQ(raw.DecodeRaw().value(), R"({"a":[1,2]})");
  // DecodeRaw leaves the comma after the value unread, and PeekByte skips the space before it
  // without consuming the comma. The next DecodeRaw then steps over it by itself.
  EXPECT_EQ(raw.PeekByte().value(), ',');
  EXPECT_EQ(raw.DecodeRaw().value(), R"("x")");
  EXPECT_FALSE(raw.More());

  // A value cut off in the middle is an error, not a short read.
  Decoder cut(R"({"n":1}{"n":)");
  Doc doc;
  ASSERT_TRUE(cut.Decode(doc));
  auto st = cut.Decode(doc);
  ASSERT_FALSE(st);
  // The first value takes 7 bytes and `{"n":` 5 more, so the missing value is reported at 12, the
  // end of the input.
  EXPECT_EQ(errors::As<SyntaxError>(st.error())->Offset, 12u);
}

// --- Fuzz-style round trip ----------------------------------------------------

std::string RandomText(std::mt19937_64& rng) {
  // Quotes, backslash and control characters need escaping in JSON; the others include characters
  // of two, three and four UTF-8 bytes, up to the last code point.
  static constexpr char32_t kSpecial[] = {'"',  '\\', '/',  '<',    '>',    '&',    '\n',    '\t',     0x01,
                                          0x1f, 0x7f, 0xe9, 0x2028, 0x2029, 0xfffd, 0x1F600, 0x10FFFF, 0x212A};
  std::string s;
  const int n = static_cast<int>(rng() % 12);
  for (int i = 0; i < n; ++i) {
    // A quarter of the characters are special, a quarter come from nearly the whole code point
    // range and half are plain letters. A length of zero is possible, so empty strings and empty
    // keys occur too.
    const auto pick = rng() % 4;
    char32_t c;
    if (pick == 0) {
      c = kSpecial[rng() % std::size(kSpecial)];
    } else if (pick == 1) {
      c = static_cast<char32_t>(rng() % 0x10FFFF);
      // Surrogates have no valid UTF-8 form, so they could not come back unchanged.
      if (c >= 0xD800 && c < 0xE000) c = 'x';
    } else {
      c = static_cast<char32_t>('a' + rng() % 26);
    }
    utf8::Append(s, c);
  }
  return s;
}

nlohmann::json RandomValue(std::mt19937_64& rng, int depth) {
  // Below depth 4 only the six scalar cases can be drawn, which bounds the recursion: starting
  // from 0, containers occur at depths 0 to 4 and depth 5 holds scalars only.
  switch (rng() % (depth > 4 ? 6 : 8)) {
    case 0:
      return nullptr;
    case 1:
      return rng() % 2 == 0;
    case 2:
      return static_cast<int64_t>(rng());
    case 3:
      return static_cast<uint64_t>(rng());
    case 4: {
      for (;;) {
        const uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        // Random bits that form NaN or an infinity are drawn again, as JSON cannot express them.
        // Half of the results are instead a 32-bit integer over 64, a short exact fraction: 96
        // gives 1.5.
        if (std::isfinite(d)) return rng() % 2 == 0 ? d : static_cast<double>(static_cast<int32_t>(bits)) / 64;
      }
    }
    case 5:
      return RandomText(rng);
    case 6: {
      nlohmann::json a = nlohmann::json::array();
      for (int i = static_cast<int>(rng() % 5); i > 0; --i) a.push_back(RandomValue(rng, depth + 1));
      return a;
    }
    default: {
      nlohmann::json o = nlohmann::json::object();
      // A key drawn twice overwrites its earlier value, so the object may end up with fewer
      // members than drawn.
      for (int i = static_cast<int>(rng() % 5); i > 0; --i) o[RandomText(rng)] = RandomValue(rng, depth + 1);
      return o;
    }
  }
}

// Writes the token stream back as text, to check that tokenizing loses
// nothing.
std::string Retokenize(std::string_view text) {
  Decoder d(text);
  Writer w;
  std::vector<bool> inObject;  // per open container
  std::vector<int> count;
  // True when the innermost container is an object and its next token is a key or the closing
  // brace.
  bool expectKey = false;
  for (;;) {
    auto t = d.NextToken();
    if (!t) {
      EXPECT_TRUE(errors::IsEOF(t.error())) << t.error().Message();
      return w.Take();
    }
    const bool closing = t->kind == TokenKind::kEndObject || t->kind == TokenKind::kEndArray;
    if (!closing && !count.empty()) {
      const bool valueAfterKey = inObject.back() && !expectKey;
      // The count grows for array elements and keys, but not for a value after its key, as the
      // short circuit skips the increment. In `{"a":1,"b":2}` the key `a` finds 0 and gets no
      // comma, 1 is left out, and `b` finds 1 and gets one.
      if (!valueAfterKey && count.back()++ > 0) w.Char(',');
    }
    switch (t->kind) {
      case TokenKind::kBeginObject:
      case TokenKind::kBeginArray:
        w.Char(t->kind == TokenKind::kBeginObject ? '{' : '[');
        inObject.push_back(t->kind == TokenKind::kBeginObject);
        count.push_back(0);
        expectKey = t->kind == TokenKind::kBeginObject;
        // Skips the key and value switch below, which would act on the container just opened
        // instead of its parent.
        continue;
      case TokenKind::kEndObject:
      case TokenKind::kEndArray:
        w.Char(t->kind == TokenKind::kEndObject ? '}' : ']');
        inObject.pop_back();
        count.pop_back();
        // The closed container was itself a value, so a parent object now waits for its next key.
        expectKey = !inObject.empty() && inObject.back();
        continue;
      case TokenKind::kString:
        w.String(t->text);
        break;
      case TokenKind::kNumber:
        // The number's own text is copied, so any change the tokenizer made to its digits would
        // show.
        w.Raw(t->text);
        break;
      case TokenKind::kTrue:
      case TokenKind::kFalse:
        w.Bool(t->kind == TokenKind::kTrue);
        break;
      case TokenKind::kNull:
        w.Null();
        break;
    }
    if (!inObject.empty() && inObject.back()) {
      // In an object a string in key position gets its colon here; the flag then alternates
      // between key and value.
      if (expectKey) w.Char(':');
      expectKey = !expectKey;
    }
  }
}

TEST(RoundTrip, RandomValuesSurviveWriterTokenizerAndReader) {
  // A fixed seed, used with plain remainders rather than library distributions, draws the same
  // numbers on each run, so a failure can be repeated.
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 2000; ++i) {
    const nlohmann::json v = RandomValue(rng, 0);
    Writer w;
    ASSERT_TRUE(w.Value(v));
    const std::string text = w.Take();

    nlohmann::json back;
    auto st = Unmarshal(text, back);
    ASSERT_TRUE(st) << text << ": " << st.error().Message();
    // nlohmann-json compares numbers by value across its integer and float kinds, so a
    // non-negative number stored as signed in `v` may come back as unsigned.
    ASSERT_EQ(back, v) << text;
    // Our text is canonical: writing the read value gives the same bytes,
    // and so does writing the token stream.
    Writer again;
    ASSERT_TRUE(again.Value(back));
    ASSERT_EQ(again.Buffer(), text);
    ASSERT_EQ(Retokenize(text), text);
    // nlohmann-json reads the same value from our bytes.
    ASSERT_EQ(nlohmann::json::parse(text), v) << text;
  }
}

// JSON value equality takes -0 for 0, so the sign is checked on its own.
TEST(RoundTrip, NegativeZeroKeepsItsSignInAGenericValue) {
  for (const char* text : {"-0", "-0.0", "-0e0"}) {
    nlohmann::json v;
    ASSERT_TRUE(Unmarshal(text, v)) << text;
    // An integer has no negative zero, so these texts must be held as a double even where they
    // have no fraction or exponent.
    ASSERT_TRUE(v.is_number_float()) << text;
    EXPECT_TRUE(std::signbit(v.get<double>())) << text;
    Writer w;
    ASSERT_TRUE(w.Value(v));
    EXPECT_EQ(w.Buffer(), "-0") << text;
  }
  nlohmann::json zero;
  ASSERT_TRUE(Unmarshal("0", zero));
  // Only the sign calls for a double; plain 0 stays an integer.
  EXPECT_TRUE(zero.is_number_unsigned());
}

TEST(RoundTrip, TruncatedAndCorruptedTextNeverCrashes) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 300; ++i) {
    Writer w;
    ASSERT_TRUE(w.Value(RandomValue(rng, 0)));
    std::string text = w.Take();
    for (int k = 0; k < 4; ++k) {
      std::string bad = text;
      if (rng() % 2 == 0 && !bad.empty()) {
        // The remainder is below the current size, so this cuts off at least one byte and may
        // leave nothing.
        bad.resize(rng() % bad.size());
      } else if (!bad.empty()) {
        bad[rng() % bad.size()] = static_cast<char>(rng());
      }
      nlohmann::json v;
      auto st = Unmarshal(bad, v);
      // Success is allowed, since a replaced byte can leave valid text, such as another letter
      // within a string. Only the type of a failure is checked.
      if (!st) {
        EXPECT_TRUE(errors::As<SyntaxError>(st.error()) || errors::As<UnmarshalTypeError>(st.error()))
            << st.error().Message();
      }
      Decoder d(bad);
      // Tokens are read until the first error, the end of input included; the bound keeps a
      // tokenizer that stops advancing from hanging the test.
      for (int guard = 0; guard < 100000; ++guard) {
        if (!d.NextToken()) break;
      }
    }
  }
}

TEST(Decoder, SkipStopsRightAfterAWholeContainer) {
  const std::vector<std::string> texts = {
      R"([1,-0.5e+3,0,1E-2,true,false,null,"a\"\\\/\b\f\n\r\t\u00e9",{"k":[{}],"":[]}])",
      " { \"a\" : [ ] , \"b\" :{ } }",
      std::string(30, '[') + std::string(30, ']'),
      std::string(100, '[') + std::string(100, ']'),
  };
  for (const std::string& text : texts) {
    // What follows the value must not matter to Skip, not even an `x` that would be an error. The
    // expected offset is the container's end, before any space that follows.
    for (std::string_view after : {"", " x", ",2"}) {
      const std::string input = text + std::string(after);
      Decoder d(input);
      ASSERT_TRUE(d.Skip()) << input;
      EXPECT_EQ(d.InputOffset(), text.size()) << input;
    }
  }
}

TEST(Decoder, SkipOfABrokenContainerFailsWhereTheFaultIs) {
  // Eight of these texts also stand in the token test with the same offsets, so skipping and
  // tokenizing must agree on where the fault is. In `{"a":[1,2}` it is the brace at 9, where the
  // inner array still needs a comma or `]`.
  const struct {
    const char* text;
    std::size_t offset;
  } cases[] = {
      {"[1 2]", 3}, {"[1,,2]", 3},      {"{1:2}", 1},         {R"({"a" 1})", 5},   {R"({"a":1,})", 7}, {"[1}", 2},
      {"[", 1},     {R"(["\q"])", 3},   {"[01]", 2},          {"[1.]", 3},         {"[-]", 2},         {"[tru]", 4},
      {"[1e]", 3},  {"[\"a\x01\"]", 3}, {R"(["\u12g4"])", 6}, {"{\"a\":[1,2}", 9}, {"[1,2", 4},
  };
  for (const auto& c : cases) {
    Decoder d(c.text);
    auto st = d.Skip();
    ASSERT_FALSE(st) << c.text;
    const auto* e = errors::As<SyntaxError>(st.error());
    ASSERT_NE(e, nullptr) << c.text << ": " << st.error().Message();
    EXPECT_EQ(e->Offset, c.offset) << c.text << ": " << st.error().Message();
  }
}

// Skip accepts exactly what a JSON parser accepts, for valid values and
// for values with one ASCII byte changed or the end cut off.
TEST(Decoder, SkipAcceptsWhatTheGrammarAccepts) {
  std::mt19937_64 rng(11);
  int checked = 0;
  for (int i = 0; i < 2000; ++i) {
    // The enclosing array keeps the text from being empty, so the remainders below do not divide
    // by zero, and makes a cut text lack its closing bracket.
    nlohmann::json value = nlohmann::json::array({RandomValue(rng, 1)});
    std::string text = value.dump();
    // Changing or cutting a multi-byte character would leave invalid UTF-8, which the parser
    // refuses while the decoder replaces it in strings.
    if (std::ranges::any_of(text, [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; })) continue;
    // No digits or exponents: the parser also refuses numbers out of
    // range, which Skip leaves to whoever reads them.
    static constexpr std::string_view kBytes = "{}[],:\"\\ -trufalsnx\t";
    // One third of the rounds change a byte, one third cut the end and the rest keep the text
    // valid, so both answers are compared.
    if (i % 3 == 1) text[rng() % text.size()] = kBytes[rng() % kBytes.size()];
    if (i % 3 == 2) text.resize(rng() % text.size());
    Decoder d(text);
    // Skip stops after one value, so ExpectEnd is needed to refuse text left behind it, as the
    // parser does.
    const bool ours = d.Skip() && d.ExpectEnd();
    EXPECT_EQ(ours, nlohmann::json::accept(text)) << text;
    ++checked;
  }
  // Rounds with non-ASCII text are passed over, so this makes sure that enough of the 2000 were
  // really compared.
  EXPECT_GT(checked, 1000);
}

}  // namespace
}  // namespace corvanesync::json
