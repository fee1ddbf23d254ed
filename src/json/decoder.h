// The JSON reader: a tokenizer that keeps numbers as their text and knows
// the byte offset of every failure. It reads either a whole buffer (never
// copied) or a source that hands over the input in pieces (a file, a
// streamed response body): then it holds only a window of the input, so a
// large array is decoded as it arrives, in memory bounded by the largest
// value viewed whole (a `ReadRaw`, a number, a key) plus the window.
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
//   The same from a streamed response body, decoded as it arrives:
//     Decoder dec([&](std::span<char> buf) { return body->Read(buf); });
// - Value level, for codecs (Codec<T>::Decode): `PeekKind` and the `Read*`
//   functions each read one value at the current position.
//
// Strings are delivered with every byte that is not valid UTF-8, and every
// unpaired surrogate escape, replaced by U+FFFD. Objects and arrays that
// are read (entered by the value-level reads, the tokens, `ReadJSON`)
// nesting deeper than kMaxNestingDepth are a SyntaxError. Values that are
// only scanned (`Skip`, `ReadRaw`, `DecodeRaw`) cost no stack and are not
// bounded: a document carried inside another (a message, a server's
// answer) is bounded when it is read on its own, from its own start, and
// the levels around it never count. Malformed text gives SyntaxError with
// the offset; a value of the wrong kind for its target gives
// UnmarshalTypeError (errors.h); a failing source's error is returned as
// it is. Offsets count from the start of the input, whatever the pieces.
// After an error the Decoder must not be used further. A given buffer must
// outlive the Decoder; views it hands out (`ReadNumber`, `ReadRaw`,
// `DecodeRaw`, keys) live until the next read from the Decoder. Not safe
// for concurrent use.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/errors/error.h"
#include "json/errors.h"
#include "json/scan.h"
#include "json/special_blocks.h"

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
  std::string text;        // the decoded string, or the number's text
  std::size_t offset = 0;  // where the token starts
};

// What the next value is, from its first byte.
enum class ValueKind : unsigned char { kObject, kArray, kString, kNumber, kBool, kNull };

// JSON number text to a float type. False when the value is too large in
// magnitude for the type; values too small to be represented become zero.
bool NumberToDouble(std::string_view text, double& out);
bool NumberToFloat(std::string_view text, float& out);

// An object key with its colon as the writer writes it ("key":). A member
// whose key stands in the input in exactly these bytes names the key
// without the key being read as a string (Decoder::TakeKey).
class WrittenKey {
 public:
  explicit WrittenKey(std::string text);
  const std::string& Text() const { return text_; }
  // Whether the bytes at `p` start with the text; at least
  // max(16, Text().size()) of them are readable.
  bool At(const char* p) const {
    if (text_.size() > 16) return std::memcmp(p, text_.data(), text_.size()) == 0;
    // Two words, each compared under the mask of the text's bytes in it.
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    return (((a ^ word_[0]) & mask_[0]) | ((b ^ word_[1]) & mask_[1])) == 0;
  }

 private:
  std::string text_;
  uint64_t word_[2] = {};
  uint64_t mask_[2] = {};
};

// Reads the next piece of input into `buf`: up to buf.size() bytes, 0 at
// the end of the input (the shape of http::BodyReader::Read). May block.
using ReadFunc = std::function<Result<std::size_t>(std::span<char> buf)>;

class Decoder {
 public:
  static constexpr std::size_t kDefaultWindow = 64 * 1024;

  // Reads the whole buffer `input`.
  explicit Decoder(std::string_view input) : in_(input) {}
  // Reads the whole shared buffer `input`; raw values read from it
  // (RawMessage) share the buffer instead of copying their bytes.
  explicit Decoder(std::shared_ptr<const std::string> input) : in_(*input), owner_(std::move(input)) {}
  // The same, with `marks` of `input` (not owned; outlives the Decoder):
  // strings are read past the blocks they mark as plain without reading
  // those again.
  Decoder(std::shared_ptr<const std::string> input, const SpecialBlocks* marks)
      : in_(*input), owner_(std::move(input)), marks_(marks) {}
  // Reads the whole buffer `input`, which lies within memory that `owner`
  // keeps alive; raw values read from it share that memory the same way.
  Decoder(std::shared_ptr<const void> owner, std::string_view input) : in_(input), owner_(std::move(owner)) {}
  // Reads from `read` as the input is needed, `window` bytes at a time.
  explicit Decoder(ReadFunc read, std::size_t window = kDefaultWindow);
  // Reads the elements of the array that the whole buffer `input` holds,
  // from `offset` on, where an element starts (just after the comma before
  // it): as if the array and the elements before it had been read. For
  // the value-level reads; lets the parts of one large array be read side
  // by side, with offsets and errors as one reading of the whole gives.
  static Decoder InArray(std::string_view input, std::size_t offset) {
    Decoder d(input);
    d.pos_ = offset;
    d.depth_ = 1;
    return d;
  }

  // Bytes consumed so far.
  std::size_t InputOffset() const { return base_ + pos_; }
  // What keeps the shared buffer being read alive; null unless made from one.
  const std::shared_ptr<const void>& Owner() const { return owner_; }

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
  Result<ValueKind> PeekKind() {
    // The common case, a value starting right at the read position, is
    // settled here without a call.
    if (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c == '"') return ValueKind::kString;
      if ((c >= '0' && c <= '9') || c == '-') return ValueKind::kNumber;
      if (c == '{') return ValueKind::kObject;
      if (c == '[') return ValueKind::kArray;
    }
    return PeekKindAfterSpace();
  }
  Status ReadString(std::string& out);
  // The validated text of a number.
  Result<std::string_view> ReadNumber();
  Result<bool> ReadBool();

  // The common cases of the reads above, settled inline. Each reads a value
  // right at the read position, wholly in the window, and returns true;
  // for anything else it returns false with nothing consumed, and the full
  // read then says what the value is or what is wrong with it.
  // A string of up to 15 bytes without escapes or bytes past ASCII.
  bool TakeString(std::string& out) {
    if (in_.size() - pos_ <= 16 || in_[pos_] != '"') return false;
    const char* const text = in_.data() + pos_ + 1;
    const std::size_t n = detail::PlainPrefix16(text);
    if (n == 16 || text[n] != '"') return false;
    // Within the capacity every string has: copied without a reallocation.
    out.resize_and_overwrite(n, [&](char* buf, std::size_t) {
      std::memcpy(buf, text, n);
      return n;
    });
    pos_ += n + 2;
    return true;
  }
  // An integer of up to 18 digits that fits T (no fraction or exponent).
  template <class T>
  bool TakeInteger(T& out) {
    const char* const begin = in_.data() + pos_;
    const char* const end = in_.data() + in_.size();
    const bool negative = begin < end && *begin == '-';
    if (negative && !std::is_signed_v<T>) return false;
    const char* const digits = begin + (negative ? 1 : 0);
    uint64_t magnitude = 0;
    const char* const after = detail::ScanDigits(digits, end, magnitude);
    // Also left to the full read: a leading zero, and a number that
    // reaches the window's end, which may go on past it.
    const std::ptrdiff_t count = after - digits;
    if (count == 0 || count > 18 || after == end || *after == '.' || *after == 'e' || *after == 'E' ||
        (*digits == '0' && count > 1)) {
      return false;
    }
    if constexpr (std::is_signed_v<T>) {
      const int64_t value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
      if (value < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          value > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        return false;
      }
      out = static_cast<T>(value);
    } else {
      if (magnitude > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(magnitude);
    }
    pos_ = static_cast<std::size_t>(after - in_.data());
    return true;
  }
  // true or false.
  bool TakeBool(bool& out) {
    if (in_.size() - pos_ < 5) return false;
    const char* p = in_.data() + pos_;
    if (std::memcmp(p, "true", 4) == 0) {
      out = true;
      pos_ += 4;
      return true;
    }
    if (std::memcmp(p, "false", 5) == 0) {
      out = false;
      pos_ += 5;
      return true;
    }
    return false;
  }
  Status ReadNull();
  // One whole value, validated and discarded; its nesting is not bounded.
  Status Skip() { return SkipValue(nullptr); }
  // The same, and how deeply the value nests into `levels`: 0 for a
  // scalar, 1 for an array or object of scalars, and so on.
  Status Skip(int& levels) { return SkipValue(&levels); }
  // The bytes of one whole value, validated as Skip does.
  Result<std::string_view> ReadRaw();
  Status ReadJSON(nlohmann::json& out);

  // Objects: BeginObject, then NextKey until it yields false; each true is
  // followed by reading the member's value. `first` is true for the first
  // call. The key view lives until the next read.
  Status BeginObject() {
    if (pos_ < in_.size() && in_[pos_] == '{' && depth_ < kMaxNestingDepth) {
      ++pos_;
      ++depth_;
      return Ok();
    }
    return BeginObjectAfterSpace();
  }
  Result<bool> NextKey(bool first, std::string_view& key);
  // The object's end right at the read position: consumes it and returns
  // true, as NextKey would return false; false, with nothing consumed, for
  // anything else.
  bool TakeObjectEnd() {
    if (pos_ >= in_.size() || in_[pos_] != '}') return false;
    ++pos_;
    --depth_;
    return true;
  }
  // The common case of NextKey, settled inline: the next member (after its
  // comma unless `first`) has the key `key`, written as the writer writes
  // it and whole in the window. Consumes the key and its colon and returns
  // true; returns false with nothing consumed for anything else (space,
  // another key, the object's end, the window's end), which NextKey reads.
  bool TakeKey(bool first, const WrittenKey& key) {
    const std::size_t size = key.Text().size();
    if (in_.size() - pos_ <= std::max<std::size_t>(16, size)) return false;
    if (!first && in_[pos_] != ',') return false;
    const std::size_t at = first ? pos_ : pos_ + 1;
    if (!key.At(in_.data() + at)) return false;
    pos_ = at + size;
    return true;
  }
  // Arrays: BeginArray, then NextElement until false; each true is
  // followed by reading the element.
  Status BeginArray() {
    if (pos_ < in_.size() && in_[pos_] == '[' && depth_ < kMaxNestingDepth) {
      ++pos_;
      ++depth_;
      return Ok();
    }
    return BeginArrayAfterSpace();
  }
  Result<bool> NextElement(bool first) {
    // The comma before the next element, or the array's end, right at the
    // read position is settled here without a call.
    if (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c == ']') {
        ++pos_;
        --depth_;
        return false;
      }
      if (!first && c == ',') {
        ++pos_;
        return true;
      }
      if (first && c > ' ') return true;
    }
    return NextElementAfterSpace(first);
  }

  // After a whole document: only whitespace may follow.
  Status ExpectEnd();

  // --- Errors -------------------------------------------------------------
  Error SyntaxErrorHere(std::string_view message) const;
  // An UnmarshalTypeError for a value found (`value`, e.g. "string" or
  // "number 300") that does not fit `type`, with the current record
  // context and the offset where the value started.
  Error TypeError(std::string value, std::string_view type, std::size_t offset) const;

  // The record member being read, for error messages (null for none; it
  // outlives its use); returns the previous.
  struct Context {
    std::string_view record;
    std::string_view field;
  };
  const Context* SetContext(const Context* c) {
    const Context* old = context_;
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

  // Whether `n` bytes are there at the read position, reading more of the
  // input if needed. Inline for the whole-buffer case.
  bool Have(std::size_t n) { return in_.size() - pos_ >= n || Fill(n); }
  bool Fill(std::size_t n);
  void SkipSpace() {
    while (Have(1)) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
      ++pos_;
    }
  }
  // Keeps the input from absolute offset `from` in the window while alive,
  // so that a view of it survives reading further.
  class Pin;
  // The end of the input: the source's failure if it failed, else `end`.
  Error EndError(Error end) const;
  Error UnexpectedEnd() const;
  Error InvalidChar(std::string_view context) const;
  // Consumes `c`, the next non-space byte. Inlined: it is on the path of
  // every key and string.
  [[gnu::always_inline]] Status Expect(char c, std::string_view context) {
    if (Have(1) && in_[pos_] == c) {
      ++pos_;
      return Ok();
    }
    return ExpectAfterSpace(c, context);
  }
  Status ExpectAfterSpace(char c, std::string_view context);
  Result<ValueKind> PeekKindAfterSpace();
  Status Enter();
  Status BeginObjectAfterSpace();
  Status BeginArrayAfterSpace();
  Result<bool> NextElementAfterSpace(bool first);
  Status ReadLiteral(std::string_view word);
  Status SkipString();
  // The end of the plain run of string bytes from `i` within in_.
  std::size_t PlainEnd(std::size_t i) const;
  Status SkipValue(int* deepest);
  // Skip's path for an array or object at pos_ that is well-formed and
  // wholly in the window: one pass, no Result per token; `deepest` is
  // raised to its nesting. False, with nothing consumed, for anything
  // else; the full path then reads the value and reports what is wrong
  // with it.
  bool SkipContainerFast(int& deepest);
  bool TokenValueAllowed() const;
  void TokenValueEnd();

  // The window: the whole input, or the part of a source's input read and
  // still kept, starting at absolute offset base_.
  std::string_view in_;
  std::shared_ptr<const void> owner_;     // holds in_ when shared
  const SpecialBlocks* marks_ = nullptr;  // of in_, when given
  std::size_t pos_ = 0;                   // read position within in_
  std::size_t base_ = 0;
  ReadFunc read_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  bool sourceEnded_ = false;
  Error sourceError_;
  std::size_t pinned_ = kNothingPinned;  // absolute offset kept from
  static constexpr std::size_t kNothingPinned = SIZE_MAX;
  int depth_ = 0;
  std::string keyScratch_;
  const Context* context_ = nullptr;
  TokenState state_ = TokenState::kTopValue;
  std::vector<TokenState> stack_;
};

}  // namespace corvanesync::json
