// The JSON reader: a tokenizer over a byte buffer that never copies the
// buffer, keeps numbers as their text and knows the byte offset of every
// failure.
//
// Two levels of use:
// - Streaming, for large arrays and concatenated values (write-ahead-log
//   tails, cursor batches): `NextToken` reads one token (commas and colons
//   are checked and consumed on the way), `PeekByte` looks at the next
//   non-space byte, `More` tells whether the current array or object has
//   another element (at the top level: whether another value follows), and
//   `Decode(target)` (codec.h) reads the next complete value into a target.
//     Decoder dec(bytes);
//     CS_TRY(dec.NextToken());                 // the '['
//     while (dec.More()) { Doc d; CS_CHECK(dec.Decode(d)); ... }
//     CS_TRY(dec.NextToken());                 // the ']'
// - Value level, for codecs (Codec<T>::Decode): `PeekKind` and the `Read*`
//   functions each read one value at the current position.
//
// Strings are delivered with every byte that is not valid UTF-8, and every
// unpaired surrogate escape, replaced by U+FFFD. Nesting deeper than
// kMaxNestingDepth is a SyntaxError. Malformed text gives SyntaxError with
// the offset; a value of the wrong kind for its target gives
// UnmarshalTypeError (errors.h). After an error the Decoder must not be
// used further. The buffer must outlive the Decoder; not safe for
// concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errors/error.h"

namespace corvanesync::json {

enum class TokenKind : unsigned char {
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kString,
  kNumber,
  kTrue,
  kFalse,
  kNull,
};

struct Token {
  TokenKind kind = TokenKind::kNull;
  std::string text;  // the decoded string, or the number's text
  std::size_t offset = 0;  // where the token starts
};

// What the next value is, from its first byte.
enum class ValueKind : unsigned char { kObject, kArray, kString, kNumber, kBool, kNull };

// JSON number text to a float type. False when the value is too large in
// magnitude for the type; values too small to be represented become zero.
bool NumberToDouble(std::string_view text, double& out);
bool NumberToFloat(std::string_view text, float& out);

class Decoder {
 public:
  explicit Decoder(std::string_view input) : in_(input) {}

  // Bytes consumed so far.
  std::size_t InputOffset() const { return pos_; }

  // --- Streaming ---------------------------------------------------------
  // The next token; EndOfStream (errors::IsEOF) at the end of the input
  // between top-level values.
  Result<Token> NextToken();
  // The next non-space byte, without consuming it; EndOfStream at the end.
  Result<char> PeekByte();
  // Whether another element follows in the current array or object (the
  // next non-space byte exists and is neither ']' nor '}').
  bool More();
  // The next complete value into `out` (defined in codec.h).
  template <class T>
  Status Decode(T& out);
  // The bytes of the next complete value, validated, without decoding.
  Result<std::string_view> DecodeRaw();

  // --- Value level (for codecs) -----------------------------------------
  Result<ValueKind> PeekKind();
  Status ReadString(std::string& out);
  // The validated text of a number.
  Result<std::string_view> ReadNumber();
  Result<bool> ReadBool();
  Status ReadNull();
  // One whole value, validated and discarded.
  Status Skip();
  // The bytes of one whole value, validated.
  Result<std::string_view> ReadRaw();
  Status ReadJSON(nlohmann::json& out);

  // Objects: BeginObject, then NextKey until it yields false; each true is
  // followed by reading the member's value. `first` is true for the first
  // call. The key view lives until the next NextKey.
  Status BeginObject();
  Result<bool> NextKey(bool first, std::string_view& key);
  // Arrays: BeginArray, then NextElement until false; each true is
  // followed by reading the element.
  Status BeginArray();
  Result<bool> NextElement(bool first);

  // After a whole document: only whitespace may follow.
  Status ExpectEnd();

  // --- Errors -------------------------------------------------------------
  Error SyntaxErrorHere(std::string_view message) const;
  // An UnmarshalTypeError for a value found (`value`, e.g. "string" or
  // "number 300") that does not fit `type`, with the current record
  // context and the offset where the value started.
  Error TypeError(std::string value, std::string_view type, std::size_t offset) const;

  // The record member being read, for error messages; returns the previous.
  struct Context {
    std::string_view record;
    std::string_view field;
  };
  Context SetContext(Context c) {
    Context old = context_;
    context_ = c;
    return old;
  }

  // Token-state bookkeeping around a value read by `Decode`.
  Status StartStreamValue();
  void FinishStreamValue();

 private:
  enum class TokenState : unsigned char {
    kTopValue,
    kArrayStart,
    kArrayValue,
    kArrayComma,
    kObjectStart,
    kObjectKey,
    kObjectColon,
    kObjectValue,
    kObjectComma,
  };

  void SkipSpace() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
      ++pos_;
    }
  }
  Error UnexpectedEnd() const;
  Error InvalidChar(std::string_view context) const;
  Status Expect(char c, std::string_view context);
  Status Enter();
  Status ReadLiteral(std::string_view word);
  Status SkipString();
  bool TokenValueAllowed() const;
  void TokenValueEnd();

  std::string_view in_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::string keyScratch_;
  Context context_;
  TokenState state_ = TokenState::kTopValue;
  std::vector<TokenState> stack_;
};

}  // namespace corvanesync::json
