// The Decoder reading from a source in pieces gives exactly what it gives
// on the whole buffer: the same tokens, values, raw bytes and errors at the
// same offsets, whatever the piece size (down to one byte, so that every
// token, escape and UTF-8 sequence is split somewhere).
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/codec.h"
#include "json/decoder.h"
#include "json/errors.h"
#include "json/pieces_testing.h"

namespace corvanesync::json {
namespace {

struct StreamDoc {
  int64_t n = 0;
  std::string s;
};
CS_RECORD(StreamDoc, CS_FIELD(n, "n"), CS_FIELD(s, "s"))

std::string Outcome(const Error& err) { return "error: " + err.Message(); }

// Each procedure reads with one level of the Decoder's interface and
// describes everything it saw.
using Procedure = std::function<std::string(Decoder&)>;

std::string Tokens(Decoder& d) {
  std::string out;
  for (int i = 0; i < 200; ++i) {
    Result<Token> t = d.NextToken();
    if (!t) return out + Outcome(t.error());
    out += std::to_string(static_cast<int>(t->kind)) + ":" + t->text + "@" + std::to_string(t->offset) + " ";
  }
  return out;
}

std::string Generic(Decoder& d) {
  nlohmann::json v;
  if (Status s = DecodeValue(d, v); !s) return Outcome(s.error());
  if (Status s = d.ExpectEnd(); !s) return Outcome(s.error());
  return v.dump();
}

std::string SkipAndRaw(Decoder& d) {
  std::string out;
  while (d.More()) {
    Result<std::string_view> raw = d.DecodeRaw();
    if (!raw) return out + Outcome(raw.error());
    out += std::string(*raw) + "|";
    Status s = d.Skip();
    if (!s) return out + Outcome(s.error());
    out += "skipped@" + std::to_string(d.InputOffset()) + "|";
  }
  Result<char> end = d.PeekByte();
  return out + (end ? std::string(1, *end) : Outcome(end.error()));
}

std::string Records(Decoder& d) {
  std::string out;
  Result<Token> open = d.NextToken();
  if (!open) return Outcome(open.error());
  while (d.More()) {
    StreamDoc doc;
    if (Status s = d.Decode(doc); !s) return out + Outcome(s.error());
    out += std::to_string(doc.n) + "/" + doc.s + " ";
  }
  Result<Token> close = d.NextToken();
  return out + (close ? "end@" + std::to_string(close->offset) : Outcome(close.error()));
}

// A long string so that a small window must slide and, for a raw view,
// grow.
const std::string kLong = std::string(40, 'x') + "\\n\\u00e9" + std::string(40, 'y') + "\xE2\x82\xAC";

const std::vector<std::string>& Documents() {
  static const std::vector<std::string> docs = {
      R"( {"a": [1.50, "x\n", true, null, -12345678901234567890123e-2], "b" : {}} )",
      "[\"h\\u00e9llo \\ud83d\\ude00 \\ud800x \\udc00\", \"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"]",
      "[\"bad \xFF \xC0\xAF \xE2\x82 end\", \"\xED\xA0\x80\"]",
      "[\"" + std::string(20, 'p') + "\xFF" + std::string(20, 'q') + "\", \"" + std::string(20, 'r') + "\x01" +
          std::string(20, 's') + "\"]",
      "{\"k\\u00e9y\": 1, \"\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87\": 2, \"plain\": \"" + kLong + "\"}",
      "[0, -0, 1e10, -1.5E-3, 12345678901234567890, 3.25e+2, [[[]]], {\"x\":{\"y\":[null]}}]",
      R"([{"n":1,"s":"a"}, {"n":2,"S":"b","extra":[1,{}]} ,{"n":3}, {"n":4, "s":")" + kLong + R"("}])",
      "{\"n\":1}{\"n\":2}\n {\"n\":3}\n",
      "[1 2]",
      "[1,,2]",
      "{1:2}",
      R"({"a" 1})",
      R"({"a":1,})",
      "[1}",
      "]",
      R"(["\q"])",
      R"(["\u12G4"])",
      "[tru]",
      "[01]",
      "[-]",
      "[1.]",
      "[1e+]",
      "[\"a\x01\"]",
      R"({"n":"one"})",
      R"([{"n":1.5}])",
      "[1] x",
  };
  return docs;
}

// Every document and every prefix of it (each truncation is an error at
// its own offset, or for some a shorter valid document).
std::vector<std::string> Inputs() {
  std::vector<std::string> inputs;
  for (const std::string& doc : Documents()) {
    for (std::size_t n = 0; n <= doc.size(); ++n) inputs.push_back(doc.substr(0, n));
  }
  return inputs;
}

TEST(DecoderStream, EveryPieceSizeReadsLikeTheWholeBuffer) {
  const std::pair<const char*, Procedure> procedures[] = {
      {"tokens", Tokens}, {"generic", Generic}, {"raw", SkipAndRaw}, {"records", Records}};
  const struct {
    std::size_t piece;
    std::size_t window;
  } readings[] = {{1, 16}, {2, 16}, {3, 16}, {7, 16}, {5, 4096}, {SIZE_MAX, Decoder::kDefaultWindow}};
  for (const std::string& input : Inputs()) {
    for (const auto& [name, run] : procedures) {
      Decoder whole(input);
      const std::string want = run(whole);
      for (const auto& r : readings) {
        Decoder streamed(Pieces(input, r.piece), r.window);
        EXPECT_EQ(run(streamed), want) << name << " of <" << input << "> in pieces of " << r.piece << ", window "
                                       << r.window;
      }
    }
  }
}

TEST(DecoderStream, TheSourcesFailureIsTheError) {
  const std::string text = R"([{"n":1,"s":"a"},{"n":2,"s":"bbbbbbbb"}])";
  for (std::size_t failAt : {std::size_t{0}, std::size_t{1}, std::size_t{10}, std::size_t{30}}) {
    auto failing = [&, at = std::size_t{0}](std::span<char> buf) mutable -> Result<std::size_t> {
      if (at >= failAt) return Fail(errors::New("connection reset"));
      buf[0] = text[at++];
      return std::size_t{1};
    };
    Decoder d(failing, 16);
    const std::string got = Records(d);
    EXPECT_TRUE(got.ends_with("error: connection reset")) << failAt << ": " << got;
  }
}

}  // namespace
}  // namespace corvanesync::json
