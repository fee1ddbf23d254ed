/*
 * Reads JSON from a string or a refillable window: in_ is the text at hand, pos_ the next unread
 * byte, base_ the input offset of in_'s first byte. Readers look at the byte at pos_, consume what
 * fits, and leave pos_ on the offending byte when they fail, since errors take their offset from
 * it. Fill slides or grows the buffer, which ends earlier views, so code that spans a refill pins
 * its start and keeps offsets, not pointers. Strings go through the plain-run scanners, skipping
 * has a one-window fast path before the general one, and the token calls share state_ and stack_
 * on top of the same readers.
 */
#include "json/decoder.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

#ifdef __x86_64__
#include <immintrin.h>
#endif

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utils/utf8.h"
#include "json/errors.h"

namespace corvanesync::json {

namespace {

// Goes through unsigned char so that a byte past ASCII prints as two hex digits: 0xE9 becomes
// '\xe9' and a newline '\x0a'. Raw control bytes thus stay out of error messages.
std::string Quote(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b == '\'') return "'\\''";
  if (b >= 0x20 && b < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", b);
}

// Both letter cases are accepted; callers test for a negative result to find a byte that is no hex
// digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An escape of one letter after the backslash (all but \uXXXX).
bool IsShortEscape(char c) {
  switch (c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return true;
    default:
      return false;
  }
}

// Whether a decimal number text (already validated) has magnitude below 1,
// so that a conversion out of range is an underflow and not an overflow.
bool BelowOne(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  // The power of ten of the first nonzero digit: 2 for "250", -3 for "0.004". Added to the written
  // exponent it gives the magnitude: "0.004e2" gives -1 and is below 1, "0.004e3" gives 0 and is
  // not.
  long lead = 0;
  bool seen = false;
  const std::size_t intStart = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  for (std::size_t j = intStart; j < i && !seen; ++j) {
    if (text[j] != '0') {
      seen = true;
      // Here i is one past the integer digits, so in "250" the 2 at index 0 gets 3 - 1 - 0 = 2.
      lead = static_cast<long>(i - 1 - j);
    }
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    long place = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      --place;
      if (!seen && text[i] != '0') {
        seen = true;
        lead = place;
      }
      ++i;
    }
  }
  long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Digits stop counting once the value has nine of them, so an exponent of any length stays
      // under 1000000000 and cannot overflow. Its remaining digits are still stepped over.
      if (exponent < 100000000) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (negative) exponent = -exponent;
  }
  // A number whose digits are all zero counts as below 1 whatever its exponent.
  return !seen || lead + exponent < 0;
}

// from_chars reports overflow and underflow with the same code, so BelowOne tells them apart:
// "1e-400" succeeds as 0 and "-1e-400" as -0, while "1e400" fails. out is left alone on failure.
template <class F>
bool NumberToFloating(std::string_view text, F& out) {
  F v{};
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    if (!BelowOne(text)) return false;
    out = text.starts_with('-') ? -F(0) : F(0);
    return true;
  }
  // The text has to be used up to its last byte; a number followed by anything else fails.
  if (res.ec != std::errc{} || res.ptr != text.data() + text.size()) return false;
  out = v;
  return true;
}

constexpr std::size_t kNoNumberEnd = SIZE_MAX;

// The end of the number at `i` of the `n` bytes at `p` (the grammar
// ReadNumber checks); kNoNumberEnd when it is malformed or reaches `n`.
std::size_t NumberEnd(const char* p, std::size_t i, std::size_t n) {
  // Steps over a run of digits and says whether there was at least one, which the fraction and the
  // exponent require.
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < n && p[i] >= '0' && p[i] <= '9') ++i;
    return i > start;
  };
  if (i < n && p[i] == '-') ++i;
  if (i >= n || p[i] < '0' || p[i] > '9') return kNoNumberEnd;
  // A leading zero is the whole integer part, so for "012" the end is right after the 0 and
  // whoever reads on meets the 1 as a stray byte.
  if (p[i] == '0') {
    ++i;
  } else {
    digits();
  }
  if (i < n && p[i] == '.') {
    ++i;
    if (!digits()) return kNoNumberEnd;
  }
  if (i < n && (p[i] == 'e' || p[i] == 'E')) {
    ++i;
    if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
    if (!digits()) return kNoNumberEnd;
  }
  // A number that touches the end of the window may go on in the next piece, as "12" followed by
  // "3" would, so its end is not known yet.
  return i < n ? i : kNoNumberEnd;
}

}  // namespace

// Lays the key out as 16 bytes padded with zeros, next to a mask with 0xFF for each byte that
// belongs to it: "id" gets two such bytes and fourteen zeros. A longer key returns early and has
// only text_ set here.
WrittenKey::WrittenKey(std::string text) : text_(std::move(text)) {
  if (text_.size() > 16) return;
  char bytes[16] = {};
  char ones[16] = {};
  std::memcpy(bytes, text_.data(), text_.size());
  std::memset(ones, 0xFF, text_.size());
  std::memcpy(word_, bytes, 16);
  std::memcpy(mask_, ones, 16);
}

bool NumberToDouble(std::string_view text, double& out) { return NumberToFloating(text, out); }
bool NumberToFloat(std::string_view text, float& out) { return NumberToFloating(text, out); }

// --- Input -------------------------------------------------------------------

class Decoder::Pin {
 public:
  // While a Pin lives, Fill keeps the input from this offset on. A nested pin can only widen what
  // is kept: with 10 pinned outside, a pin at 40 leaves 10 in force. The destructor puts the outer
  // value back, so pins have to end in reverse order, as scopes do.
  Pin(Decoder& d, std::size_t from) : d_(d), outer_(d.pinned_) { d.pinned_ = std::min(outer_, from); }
  ~Pin() { d_.pinned_ = outer_; }
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;

 private:
  Decoder& d_;
  std::size_t outer_;
};

Decoder::Decoder(ReadFunc read, std::size_t window)
    : read_(std::move(read)),
      buf_(std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(window, 16))),
      cap_(std::max<std::size_t>(window, 16)) {
  // Starts with an empty view, so the first reader that wants a byte has to refill.
  in_ = std::string_view(buf_.get(), 0);
}

// Tries to have at least n unread bytes at hand; false means the input ended first, though what
// did arrive is in in_. Views and pointers into the window taken before the call are no longer
// good, as the bytes may move or the buffer be replaced. Without a read function there is nothing
// to add.
bool Decoder::Fill(std::size_t n) {
  if (!read_ || sourceEnded_) return false;
  // Drop what has been read and is not pinned.
  const std::size_t keep = pinned_ == kNothingPinned ? pos_ : std::min(pos_, pinned_ - base_);
  // With base_ 1000, pos_ 300 and offset 1200 pinned, keep is min(300, 200) = 200: those bytes go,
  // base_ becomes 1200 and pos_ 100, and pos_ still names the same input byte.
  std::size_t len = in_.size() - keep;
  if (keep > 0) {
    std::memmove(buf_.get(), buf_.get() + keep, len);
    base_ += keep;
    pos_ -= keep;
  }
  while (len - pos_ < n) {
    // A pinned value larger than half the window makes it grow.
    if (cap_ - len < std::max(n, cap_ / 2)) {
      // With a capacity of 16 and 10 bytes kept, the 6 free are under half, so the buffer becomes
      // 32. This also means read_ is never handed an empty span, whose count of 0 would pass for
      // the end of input.
      const std::size_t cap = std::max(cap_ * 2, len + n);
      auto grown = std::make_unique_for_overwrite<char[]>(cap);
      std::memcpy(grown.get(), buf_.get(), len);
      buf_ = std::move(grown);
      cap_ = cap;
    }
    Result<std::size_t> got = read_(std::span<char>(buf_.get() + len, cap_ - len));
    // An error and a count of 0 both end the source for good. The error is only stored; it comes
    // out through EndError once a reader has used up the bytes that arrived before it.
    if (!got || *got == 0) {
      if (!got) sourceError_ = got.error();
      sourceEnded_ = true;
      break;
    }
    // Clamped so that a count larger than the room offered cannot push len past the buffer.
    len += std::min(*got, cap_ - len);
  }
  // Set again even when too little arrived, since the bytes may have moved above and the old view
  // would point at the wrong place.
  in_ = std::string_view(buf_.get(), len);
  return len - pos_ >= n;
}

// A failed read takes precedence over the error for running out of input, which would be only its
// consequence.
Error Decoder::EndError(Error end) const { return sourceError_ ? sourceError_ : std::move(end); }

// --- Errors ------------------------------------------------------------------

Error Decoder::SyntaxErrorHere(std::string_view message) const {
  // The offset is that of pos_ at this moment, so a caller that looked ahead has to move pos_ to
  // the offending byte first. The payload keeps the bare message and the offset apart for code
  // that wants them.
  const std::size_t at = InputOffset();
  return errors::WithPayload(fmt::format("json: {} at offset {}", message, at),
                             std::make_shared<SyntaxError>(std::string(message), at));
}

Error Decoder::UnexpectedEnd() const { return EndError(SyntaxErrorHere("unexpected end of JSON input")); }

Error Decoder::InvalidChar(std::string_view context) const {
  // With no byte left to name, the error becomes the one for an input that ends too early.
  if (pos_ >= in_.size()) return UnexpectedEnd();
  return SyntaxErrorHere(fmt::format("invalid character {} {}", Quote(in_[pos_]), context));
}

// The offset is passed in because the value has usually been consumed by the time it turns out not
// to fit. With a field in context_ the message names it, as in "field Item.count"; without one it
// says "value".
Error Decoder::TypeError(std::string value, std::string_view type, std::size_t offset) const {
  auto payload = std::make_shared<UnmarshalTypeError>();
  payload->Value = std::move(value);
  payload->Type = std::string(type);
  payload->Offset = offset;
  const Context c = context_ != nullptr ? *context_ : Context{};
  payload->Struct = std::string(c.record);
  payload->Field = std::string(c.field);
  std::string where = c.field.empty() ? std::string("value") : fmt::format("field {}.{}", c.record, c.field);
  std::string msg =
      fmt::format("json: cannot unmarshal {} into {} of type {} at offset {}", payload->Value, where, type, offset);
  return errors::WithPayload(std::move(msg), std::move(payload));
}

// Consumes c only when it is there; on a mismatch pos_ stays on the byte found, which the error
// then names.
Status Decoder::ExpectAfterSpace(char c, std::string_view context) {
  SkipSpace();
  if (pos_ >= in_.size()) return Fail(UnexpectedEnd());
  if (in_[pos_] != c) return Fail(InvalidChar(context));
  ++pos_;
  return Ok();
}

// Counts one more open container. The count comes down where the closing bracket is consumed, in
// NextKey, NextElementAfterSpace and NextToken, so a new way to close a container has to lower it
// too.
Status Decoder::Enter() {
  if (depth_ >= kMaxNestingDepth) {
    return Fail(SyntaxErrorHere(fmt::format("exceeded max depth of {}", kMaxNestingDepth)));
  }
  ++depth_;
  return Ok();
}

// Judges by the first byte and consumes nothing but space, so kBool for a 't' does not promise
// "true"; the reader called next checks the rest.
Result<ValueKind> Decoder::PeekKindAfterSpace() {
  SkipSpace();
  if (pos_ >= in_.size()) return Fail(UnexpectedEnd());
  switch (in_[pos_]) {
    case '{':
      return ValueKind::kObject;
    case '[':
      return ValueKind::kArray;
    case '"':
      return ValueKind::kString;
    case 't':
    case 'f':
      return ValueKind::kBool;
    case 'n':
      return ValueKind::kNull;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return ValueKind::kNumber;
    default:
      return Fail(InvalidChar("looking for beginning of value"));
  }
}

namespace {

// Whether any of the 8 bytes of `w` ends a plain run of string bytes: a
// quote, a backslash, a control character or a non-ASCII byte.
inline bool AnySpecial(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // Nonzero when x has a zero byte. A borrow can also flag a byte above a real zero, so the result
  // tells whether there is one but not reliably where.
  auto zeroByte = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  // XOR turns each byte equal to the quote or backslash into zero. Subtracting 0x20 sets the high
  // bit of a control byte (0x1F gives 0xFF), and w itself brings in the high bits of non-ASCII
  // bytes. Borrows start only at a byte that is special anyway, so a plain word is never flagged.
  return ((zeroByte(w ^ (kOnes * '"')) | zeroByte(w ^ (kOnes * '\\')) | (w - kOnes * 0x20) | w) & kHigh) != 0;
}

// The same set of bytes that AnySpecial and SpecialBytes look for. They have to change together,
// or the result would depend on which loop of PlainRun reaches a byte.
inline bool Special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

#ifdef __x86_64__
// The bytes of `v` that end a plain run, as a mask; as signed bytes, those
// past ASCII are below 0x20 too.
__attribute__((target("avx2"))) inline __m256i SpecialBytes(__m256i v) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i control = _mm256_set1_epi8(0x20);
  return _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
                         _mm256_cmpgt_epi8(control, v));
}

// PlainRun's long stretches, 64 bytes a step: a large message is one
// string, and its scan is most of the cost of reading it. Stops at the
// 64-byte block holding the run's end; PlainRun finds the byte.
__attribute__((target("avx2"))) std::size_t PlainBlocks(const char* p, std::size_t i, std::size_t n) {
  while (i + 64 <= n) {
    const __m256i a = SpecialBytes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    const __m256i b = SpecialBytes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
    const __m256i any = _mm256_or_si256(a, b);
    // testz gives 1 when no byte is marked, so 0 means that one of these 64 bytes ends the run.
    if (!_mm256_testz_si256(any, any)) break;
    i += 64;
  }
  return i;
}

// Functions built for AVX2 may be called only when this is true; a processor without it would
// fault on their instructions.
const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#endif

// The end of the plain run of string bytes starting at `i`.
inline std::size_t PlainRun(const char* p, std::size_t i, std::size_t n) {
#ifdef __SSE2__
  // Most runs (keys, names, short values) end within sixteen bytes: they
  // are settled here, before the call into the long-stretch loop.
  if (i + 16 <= n) {
    // The lowest set bit is the first special byte: a mask of binary 1000 puts the end at i + 3.
    if (const unsigned mask = detail::SpecialMask16(p + i); mask != 0) return i + std::countr_zero(mask);
    i += 16;
  }
#endif
#ifdef __x86_64__
  // Short remainders are left to the loops below, which also find the exact byte inside the block
  // where PlainBlocks stopped.
  if (kHasAvx2 && n - i >= 256) i = PlainBlocks(p, i, n);
#endif
#ifdef __SSE2__
  while (i + 16 <= n) {
    if (const unsigned mask = detail::SpecialMask16(p + i); mask != 0) return i + std::countr_zero(mask);
    i += 16;
  }
#endif
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // The word only says that a special byte is among the eight; the byte loop below finds it.
    if (AnySpecial(w)) break;
    i += 8;
  }
  while (i < n && !Special(static_cast<unsigned char>(p[i]))) ++i;
  // Equals n when no special byte was met, which callers have to tell apart from a stop at one.
  return i;
}

#ifdef __x86_64__
// Marks the blocks of `p` from `from` to `to` (multiples of 64) that hold a
// byte ending a plain run. One loop for all of them, its constants loaded
// once and each word of marks gathered in a register before it is stored:
// the test of a block is a dozen instructions, less than a call per block.
__attribute__((target("avx2"))) void MarkBlocksAvx2(const char* p, std::size_t from, std::size_t to, uint64_t* bits) {
  // One word of marks has 64 bits, one for each 64-byte block, and so covers 4096 bytes.
  constexpr std::size_t kWordBytes = 64 * 64;
  for (std::size_t at = from; at < to;) {
    const std::size_t word_at = at / kWordBytes;
    // Stops at the edge of the current word: from 4032 to 8256 the first round marks one block in
    // word 0, the next all 64 of word 1, the last one block in word 2.
    const std::size_t word_end = std::min(to, (word_at + 1) * kWordBytes);
    uint64_t word = 0;
    for (; at < word_end; at += 64) {
      const __m256i a = SpecialBytes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at)));
      const __m256i b = SpecialBytes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at + 32)));
      const __m256i any = _mm256_or_si256(a, b);
      word |= uint64_t{_mm256_testz_si256(any, any) == 0} << (at / 64 % 64);
    }
    // Combined with OR because an earlier call may have set marks for lower blocks of the same
    // word.
    bits[word_at] |= word;
  }
}
#endif

}  // namespace

// Can be called again as the text grows: it goes on from marked_, so the bytes already covered
// must not have changed. Until final is set only whole blocks are marked, as a partial one may
// still gain a special byte. After a final call further calls do nothing.
void SpecialBlocks::Mark(std::string_view text, bool final) {
  if (final_) return;
  const char* p = text.data();
  // Rounded up to whole words: 4096 bytes need one word and 4097 need two.
  bits_.resize((text.size() + 64 * 64 - 1) / (64 * 64));
  const std::size_t whole = text.size() / 64 * 64;
  std::size_t at = marked_;
#ifdef __x86_64__
  if (kHasAvx2 && at < whole) {
    MarkBlocksAvx2(p, at, whole, bits_.data());
    at = whole;
  }
#endif
  for (; at < whole; at += 64) {
    if (PlainRun(p + at, 0, 64) < 64) bits_[at / (64 * 64)] |= uint64_t{1} << (at / 64 % 64);
  }
  marked_ = std::max(marked_, whole);
  if (!final) return;
  final_ = true;
  // Handles the partial block at the end. When the size is a multiple of 64 the run is empty and
  // ends at text.size(), so bits_ is not indexed, which matters at 4096 bytes, where the index
  // would be one past the last word.
  if (PlainRun(p, marked_, text.size()) < text.size()) bits_[marked_ / (64 * 64)] |= uint64_t{1} << (marked_ / 64 % 64);
  marked_ = text.size();
}

// Start of the first marked block from the one holding from onwards, or the end of the marked part
// when there is none, at most n. Blocks beyond the marked part are not taken as plain; the caller
// scans on from the place returned.
std::size_t SpecialBlocks::NextMarked(std::size_t from, std::size_t n) const {
  const std::size_t known = (marked_ + 63) / 64;  // blocks marked, a final partial one included
  std::size_t b = from / 64;
  while (b < known) {
    // The shift drops the blocks before b. From offset 128, b is 2; with only block 5 marked, the
    // shifted word is binary 1000, three zeros are counted, and the result is 5 * 64 = 320.
    const uint64_t word = bits_[b / 64] >> (b % 64);
    if (word != 0) {
      b += static_cast<std::size_t>(std::countr_zero(word));
      break;
    }
    b = std::min((b / 64 + 1) * 64, known);
  }
  return std::min(b * 64, n);
}

// Returns in_.size() when the run reaches the window's end, where it may go on after a refill.
// Since i indexes in_ and marks_ alike, the marks have to describe the same bytes from the same
// start.
std::size_t Decoder::PlainEnd(std::size_t i) const {
  const std::size_t n = in_.size();
  if (marks_ != nullptr && n - i >= 256) {
    // The rest of this block is read; the blocks after it without a mark
    // are skipped unread.
    const std::size_t block_end = std::min(n, (i / 64 + 1) * 64);
    const std::size_t end = PlainRun(in_.data(), i, block_end);
    if (end < block_end) return end;
    i = marks_->NextMarked(block_end, n);
  }
  return PlainRun(in_.data(), i, n);
}

// Builds the text from plain runs copied whole, stopping only where a byte needs a decision. On
// failure out holds the part read so far.
Status Decoder::ReadString(std::string& out) {
  out.clear();
  CS_CHECK(Expect('"', "looking for beginning of string"));
  for (;;) {
    const std::size_t run = pos_;
    pos_ = PlainEnd(pos_);
    // Copied before any refill, because Fill may discard what lies before pos_.
    out.append(in_.data() + run, pos_ - run);
    if (pos_ == in_.size()) {
      if (!Fill(1)) return Fail(UnexpectedEnd());
      continue;
    }
    const auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      ++pos_;
      return Ok();
    }
    if (c < 0x20) return Fail(InvalidChar("in string literal"));
    if (c >= 0x80) {
      // A sequence split between two pieces of input is read whole.
      Have(4);
      // Fewer than four bytes may be left near the end of the input, and the decoder then judges
      // what there is.
      const utf8::Decoded d = utf8::Decode(in_.substr(pos_));
      if (d.valid) {
        out.append(in_.data() + pos_, d.size);
      } else {
        // Malformed UTF-8 is no error: the bytes the decoder rejects are replaced and reading goes
        // on after them.
        utf8::Append(out, utf8::kReplacement);
      }
      pos_ += d.size;
      continue;
    }
    // An escape.
    ++pos_;
    if (!Have(1)) return Fail(UnexpectedEnd());
    const char e = in_[pos_];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out.push_back(e);
        ++pos_;
        break;
      case 'b':
        out.push_back('\b');
        ++pos_;
        break;
      case 'f':
        out.push_back('\f');
        ++pos_;
        break;
      case 'n':
        out.push_back('\n');
        ++pos_;
        break;
      case 'r':
        out.push_back('\r');
        ++pos_;
        break;
      case 't':
        out.push_back('\t');
        ++pos_;
        break;
      case 'u': {
        // The four hex digits at `at`, all in the window once Have(at - pos_ + 4).
        auto hex4 = [&](std::size_t at, char32_t& r) -> Status {
          // On success pos_ is untouched and the caller steps over the digits. On failure pos_ is
          // moved to the bad digit, or to the end, so that the error points there.
          r = 0;
          for (std::size_t k = 0; k < 4; ++k) {
            if (at + k >= in_.size()) {
              pos_ = in_.size();
              return Fail(UnexpectedEnd());
            }
            const int h = HexValue(in_[at + k]);
            if (h < 0) {
              pos_ = at + k;
              return Fail(InvalidChar("in \\u hexadecimal character escape"));
            }
            r = (r << 4) | static_cast<char32_t>(h);
          }
          return Ok();
        };
        char32_t r = 0;
        // Asks for the u and its four digits. A shortfall is not tested here, as hex4 reports it
        // when it runs out of bytes.
        Have(5);
        CS_CHECK(hex4(pos_ + 1, r));
        pos_ += 5;
        if (r >= 0xD800 && r < 0xE000) {
          char32_t low = 0;
          // A high surrogate pairs only with an escaped low surrogate right
          // after it; anything else leaves it unpaired.
          if (r < 0xDC00 && Have(6) && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
            const std::size_t save = pos_;
            if (hex4(pos_ + 2, low) && low >= 0xDC00 && low < 0xE000) {
              // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
              // 0x1F600.
              r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
              pos_ += 6;
            } else {
              pos_ = save;
              r = utf8::kReplacement;
            }
          } else {
            r = utf8::kReplacement;
          }
        }
        utf8::Append(out, r);
        break;
      }
      default:
        return Fail(InvalidChar("in string escape code"));
    }
  }
}

// Follows the grammar of ReadString without building the text, so a string refused there for its
// escapes or control characters is refused here too. A change to either has to be made in both,
// and in SkipContainerFast.
Status Decoder::SkipString() {
  CS_CHECK(Expect('"', "looking for beginning of string"));
  for (;;) {
    pos_ = PlainEnd(pos_);
    if (pos_ == in_.size()) {
      if (!Fill(1)) return Fail(UnexpectedEnd());
      continue;
    }
    const auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      ++pos_;
      return Ok();
    }
    if (c < 0x20) return Fail(InvalidChar("in string literal"));
    ++pos_;
    if (c != '\\') continue;  // bytes past ASCII are checked only when read
    if (!Have(1)) return Fail(UnexpectedEnd());
    if (IsShortEscape(in_[pos_])) {
      ++pos_;
      continue;
    }
    if (in_[pos_] != 'u') return Fail(InvalidChar("in string escape code"));
    ++pos_;
    // Digits are asked for one at a time, so an escape split between two pieces of input needs no
    // pin.
    for (int k = 0; k < 4; ++k, ++pos_) {
      if (!Have(1)) return Fail(UnexpectedEnd());
      if (HexValue(in_[pos_]) < 0) return Fail(InvalidChar("in \\u hexadecimal character escape"));
    }
  }
}

// The result is a view of the window and lasts only until the next refill; callers convert or copy
// it before reading on.
Result<std::string_view> Decoder::ReadNumber() {
  SkipSpace();
  // A number with something after it in the window is read in one pass;
  // the path below reads the rest, and says what is wrong with a bad one.
  if (const std::size_t end = NumberEnd(in_.data(), pos_, in_.size()); end != kNoNumberEnd) {
    const std::size_t start = pos_;
    pos_ = end;
    return in_.substr(start, end - start);
  }
  // Nothing has been consumed yet, so the number is read again from its first byte. Its start is
  // kept as an input offset because refills below can move the window, and the pin keeps the
  // digits together in one piece.
  const std::size_t start = InputOffset();
  const Pin pin(*this, start);
  // Running out of input is simply not a digit here, so a top-level "42" at the very end is a
  // complete number.
  auto digit = [&] { return Have(1) && in_[pos_] >= '0' && in_[pos_] <= '9'; };
  auto at = [&](char c) { return Have(1) && in_[pos_] == c; };
  auto need = [&](std::string_view context) -> Status {
    if (!Have(1)) return Fail(UnexpectedEnd());
    if (!digit()) return Fail(InvalidChar(context));
    return Ok();
  };
  if (at('-')) ++pos_;
  CS_CHECK(need("in numeric literal"));
  if (in_[pos_] == '0') {
    ++pos_;
  } else {
    while (digit()) ++pos_;
  }
  if (at('.')) {
    ++pos_;
    CS_CHECK(need("after decimal point in numeric literal"));
    while (digit()) ++pos_;
  }
  if (at('e') || at('E')) {
    ++pos_;
    if (at('+') || at('-')) ++pos_;
    CS_CHECK(need("in exponent of numeric literal"));
    while (digit()) ++pos_;
  }
  // base_ is read only now, after the last refill, to turn the offset back into an index.
  return in_.substr(start - base_, InputOffset() - start);
}

// Goes byte by byte so that the word may be split between pieces, and stops on the first byte that
// differs. What follows the word is not looked at: in "trueX" the X is left for the next read to
// refuse.
Status Decoder::ReadLiteral(std::string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
    if (!Have(1)) return Fail(UnexpectedEnd());
    if (in_[pos_] != word[i])
      return Fail(InvalidChar(fmt::format("in literal {} (expecting {})", word, Quote(word[i]))));
  }
  return Ok();
}

Result<bool> Decoder::ReadBool() {
  SkipSpace();
  if (pos_ < in_.size() && in_[pos_] == 't') {
    CS_CHECK(ReadLiteral("true"));
    return true;
  }
  if (pos_ < in_.size() && in_[pos_] == 'f') {
    CS_CHECK(ReadLiteral("false"));
    return false;
  }
  return Fail(InvalidChar("looking for beginning of value"));
}

Status Decoder::ReadNull() {
  SkipSpace();
  return ReadLiteral("null");
}

Status Decoder::BeginObjectAfterSpace() {
  SkipSpace();
  if (pos_ >= in_.size()) return Fail(UnexpectedEnd());
  if (in_[pos_] != '{') return Fail(InvalidChar("looking for beginning of object"));
  // Checked before the bracket is consumed, so an error for too much depth points at it.
  CS_CHECK(Enter());
  ++pos_;
  return Ok();
}

// Call with first true right after the opening brace and false after each value has been read. A
// result of false means that the closing brace was consumed and the depth lowered. The key is a
// view of the window or of keyScratch_, either of which a later read can overwrite, so it has to
// be used or copied before the value is read.
Result<bool> Decoder::NextKey(bool first, std::string_view& key) {
  SkipSpace();
  if (pos_ >= in_.size()) return Fail(UnexpectedEnd());
  if (in_[pos_] == '}' && first) {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first) {
    if (in_[pos_] == '}') {
      ++pos_;
      --depth_;
      return false;
    }
    if (in_[pos_] != ',') return Fail(InvalidChar("after object key:value pair"));
    ++pos_;
    SkipSpace();
  }
  if (pos_ >= in_.size()) return Fail(UnexpectedEnd());
  // After a comma only a quote will do, so a trailing comma as in {"a":1,} fails here.
  if (in_[pos_] != '"') return Fail(InvalidChar("looking for beginning of object key string"));
  // Plain keys (no escapes, ASCII, whole in the window) are handed out as
  // views of the input.
  // Keys are short: the scan for long strings' marked blocks is left out.
  const std::size_t end = PlainRun(in_.data(), pos_ + 1, in_.size());
  if (end < in_.size() && in_[end] == '"') {
    // Looking for the colon may refill and move the window. The pin keeps the key's bytes and at
    // holds its input offset, which is turned into an index again afterwards.
    const Pin pin(*this, base_ + pos_);
    const std::size_t at = base_ + pos_ + 1;
    // With the opening quote at 100 and the closing one at 103, the size is 103 - 100 - 1 = 2.
    const std::size_t size = end - pos_ - 1;
    pos_ = end + 1;
    CS_CHECK(Expect(':', "after object key"));
    key = in_.substr(at - base_, size);
    return true;
  }
  // The scan above did not move pos_, so the key is read again in full from its opening quote.
  CS_CHECK(ReadString(keyScratch_));
  key = keyScratch_;
  CS_CHECK(Expect(':', "after object key"));
  return true;
}

Status Decoder::BeginArrayAfterSpace() {
  SkipSpace();
  if (pos_ >= in_.size()) return Fail(UnexpectedEnd());
  if (in_[pos_] != '[') return Fail(InvalidChar("looking for beginning of array"));
  CS_CHECK(Enter());
  ++pos_;
  return Ok();
}

// Works like NextKey, but does not look past the comma: for "[1,]" it returns true, and the reader
// of the next value refuses the bracket.
Result<bool> Decoder::NextElementAfterSpace(bool first) {
  SkipSpace();
  if (pos_ >= in_.size()) return Fail(UnexpectedEnd());
  if (in_[pos_] == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first) {
    if (in_[pos_] != ',') return Fail(InvalidChar("after array element"));
    ++pos_;
  }
  return true;
}

// Tries to skip a whole container inside the present window, without refilling or reporting
// errors. False means only that it could not finish, be it for a syntax error, the window's end or
// too many levels. pos_ is then unmoved and SkipValue goes over the same bytes its own way.
// deepest may have been raised even so and counts only on success.
bool Decoder::SkipContainerFast(int& deepest) {
  // Deeper nesting goes the full way.
  constexpr int kMaxLevels = 64;
  // Held for the whole scan, which is sound only because nothing below refills the window.
  const char* const p = in_.data();
  const std::size_t n = in_.size();
  std::size_t i = pos_;
  const auto space = [&] {
    while (i < n && (p[i] == ' ' || p[i] == '\n' || p[i] == '\r' || p[i] == '\t')) ++i;
  };
  // A string at i; its grammar is SkipString's.
  const auto string = [&] {
    if (i >= n || p[i] != '"') return false;
    ++i;
    for (;;) {
      i = PlainEnd(i);
      if (i >= n) return false;
      const auto c = static_cast<unsigned char>(p[i++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (i >= n) return false;
      if (IsShortEscape(p[i])) {
        ++i;
        continue;
      }
      // The u and its four digits have to be in the window, five bytes in all.
      if (p[i] != 'u' || n - i < 5) return false;
      for (std::size_t k = 1; k <= 4; ++k) {
        if (HexValue(p[i + k]) < 0) return false;
      }
      i += 5;
    }
  };
  // An object's key and its colon, at i.
  const auto key = [&] {
    space();
    if (!string()) return false;
    space();
    if (i >= n || p[i] != ':') return false;
    ++i;
    return true;
  };
  // Inside a container something follows a number, so one that reaches
  // the window's end is left to the full path.
  const auto number = [&] {
    // On failure i is no longer an index, so each caller has to return without using it.
    i = NumberEnd(p, i, n);
    return i != kNoNumberEnd;
  };
  const auto literal = [&](std::string_view word) {
    if (n - i < word.size() || std::string_view(p + i, word.size()) != word) return false;
    i += word.size();
    return true;
  };

  // The open containers, innermost in the lowest bit: 1 for an object.
  uint64_t objects = 0;
  int levels = 0;
  for (;;) {
    // A value.
    space();
    if (i >= n) return false;
    const char c = p[i];
    if (c == '{' || c == '[') {
      // An empty one is a level too, as the full way counts it.
      if (levels == kMaxLevels) return false;
      deepest = std::max(deepest, levels + 1);
      ++i;
      space();
      if (i < n && p[i] == (c == '{' ? '}' : ']')) {
        ++i;
      } else {
        objects = (objects << 1) | (c == '{' ? 1 : 0);
        ++levels;
        // The first key is taken here, and later ones after their comma, so that the top of the
        // loop finds a value for objects and arrays alike.
        if (c == '{' && !key()) return false;
        continue;
      }
    } else if (c == '"') {
      if (!string()) return false;
    } else if (c == 't' || c == 'f' || c == 'n') {
      if (!literal(c == 't' ? "true" : c == 'f' ? "false" : "null")) return false;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (!number()) return false;
    } else {
      return false;
    }
    // After a value: close what ends here, then on to the next element.
    for (;;) {
      if (levels == 0) {
        // The one place where pos_ moves, once the outermost container has closed.
        pos_ = i;
        return true;
      }
      space();
      if (i >= n) return false;
      const bool object = (objects & 1) != 0;
      if (p[i] == ',') {
        ++i;
        if (object && !key()) return false;
        break;
      }
      if (p[i] != (object ? '}' : ']')) return false;
      ++i;
      objects >>= 1;
      --levels;
    }
  }
}

// Accepts or refuses like the readers, but leaves depth_ alone. When asked, it gives the number of
// container levels: 0 for a plain value, 2 for [[],1]. deepest is written only on success.
Status Decoder::SkipValue(int* deepest) {
  // Scanned, not built: the open containers are kept here (the closing
  // byte of each, innermost last) instead of on the call stack, so a value
  // nested however deep costs no stack and is not bounded.
  std::string open;
  int most = 0;
  const auto key = [this]() -> Status {
    CS_CHECK(SkipString());
    return Expect(':', "after object key");
  };
  for (;;) {
    // A value.
    const ValueKind kind = CS_TRY(PeekKind());
    switch (kind) {
      case ValueKind::kString:
        CS_CHECK(SkipString());
        break;
      case ValueKind::kNumber:
        CS_TRY(ReadNumber());
        break;
      case ValueKind::kBool:
        CS_TRY(ReadBool());
        break;
      case ValueKind::kNull:
        CS_CHECK(ReadNull());
        break;
      case ValueKind::kArray:
      case ValueKind::kObject: {
        const int outside = static_cast<int>(open.size());
        // Tried again at each nested container, so one too large for the window can still have its
        // inner ones skipped quickly. With 3 containers open and 2 levels found inside, the depth
        // is 5.
        if (int levels = 0; SkipContainerFast(levels)) {
          most = std::max(most, outside + levels);
          break;
        }
        // An empty one is a level too.
        most = std::max(most, outside + 1);
        const char close = kind == ValueKind::kObject ? '}' : ']';
        // PeekKind left pos_ on the opening bracket.
        ++pos_;
        SkipSpace();
        if (pos_ >= in_.size()) return Fail(UnexpectedEnd());
        if (in_[pos_] == close) {
          ++pos_;
          break;
        }
        open.push_back(close);
        if (close == '}') CS_CHECK(key());
        // Goes back to the top of the outer loop for the first value, whereas the breaks above
        // leave the switch for the closing step.
        continue;
      }
    }
    // After a value: close what ends here, then on to the next element.
    for (;;) {
      if (open.empty()) {
        if (deepest) *deepest = most;
        return Ok();
      }
      SkipSpace();
      if (pos_ >= in_.size()) return Fail(UnexpectedEnd());
      const char close = open.back();
      // For an array, a bracket right after the comma is refused by PeekKind on the next round;
      // for an object, SkipString refuses anything but a key.
      if (in_[pos_] == ',') {
        ++pos_;
        if (close == '}') CS_CHECK(key());
        break;
      }
      if (in_[pos_] != close) {
        return Fail(InvalidChar(close == '}' ? "after object key:value pair" : "after array element"));
      }
      ++pos_;
      open.pop_back();
    }
  }
}

Result<std::string_view> Decoder::ReadRaw() {
  SkipSpace();
  const std::size_t start = InputOffset();
  // Keeps the value in one piece across refills, so the buffer grows to hold all of it. The view
  // returned lasts until the next refill.
  const Pin pin(*this, start);
  // Scanned only (Skip): a raw value is a document of its own, carried
  // inside another (a message, a server's answer) and bounded when it is
  // read on its own, from its own start.
  CS_CHECK(Skip());
  return in_.substr(start - base_, InputOffset() - start);
}

// Calls itself once for each level of nesting, filling elements in place, so on failure out may
// hold a partly read value.
Status Decoder::ReadJSON(nlohmann::json& out) {
  const std::size_t at = InputOffset();
  const ValueKind kind = CS_TRY(PeekKind());
  switch (kind) {
    case ValueKind::kNull:
      CS_CHECK(ReadNull());
      out = nullptr;
      return Ok();
    case ValueKind::kBool:
      out = CS_TRY(ReadBool());
      return Ok();
    case ValueKind::kString: {
      std::string s;
      CS_CHECK(ReadString(s));
      out = std::move(s);
      return Ok();
    }
    case ValueKind::kNumber: {
      const std::string_view text = CS_TRY(ReadNumber());
      // Integers stay exact where they fit: 7 becomes unsigned, -7 signed. One past the range,
      // such as 18446744073709551616, falls through to the double, as do 1.0 and 1e3.
      if (text.find_first_of(".eE") == std::string_view::npos) {
        const char* end = text.data() + text.size();
        if (text[0] == '-') {
          int64_t i = 0;
          // "-0" is left to the double, the one kind that keeps its sign.
          if (auto r = std::from_chars(text.data(), end, i); r.ec == std::errc{} && r.ptr == end && i != 0) {
            out = i;
            return Ok();
          }
        } else {
          uint64_t u = 0;
          if (auto r = std::from_chars(text.data(), end, u); r.ec == std::errc{} && r.ptr == end) {
            out = u;
            return Ok();
          }
        }
      }
      double d = 0;
      // Only overflow gets here, as in "1e400"; ReadNumber has checked the form, and an underflow
      // is rounded to zero.
      if (!NumberToDouble(text, d)) return Fail(TypeError(fmt::format("number {}", text), "float64", at));
      out = d;
      return Ok();
    }
    case ValueKind::kArray: {
      CS_CHECK(BeginArray());
      out = nlohmann::json::array();
      auto& arr = out.get_ref<nlohmann::json::array_t&>();
      for (bool first = true;; first = false) {
        if (!CS_TRY(NextElement(first))) return Ok();
        arr.emplace_back();
        CS_CHECK(ReadJSON(arr.back()));
      }
    }
    case ValueKind::kObject: {
      CS_CHECK(BeginObject());
      out = nlohmann::json::object();
      auto& obj = out.get_ref<nlohmann::json::object_t&>();
      std::string_view key;
      for (bool first = true;; first = false) {
        if (!CS_TRY(NextKey(first, key))) return Ok();
        // A later member with the same key replaces the earlier one.
        nlohmann::json& slot = obj[std::string(key)];
        CS_CHECK(ReadJSON(slot));
      }
    }
  }
  return Ok();
}

// Space may follow the value, but any other byte is an error, a second value included.
Status Decoder::ExpectEnd() {
  SkipSpace();
  if (pos_ < in_.size()) return Fail(InvalidChar("after top-level value"));
  return Ok();
}

// --- Streaming ---------------------------------------------------------------

bool Decoder::TokenValueAllowed() const {
  // kArrayStart comes right after the opening bracket and kArrayValue after a comma. Both admit a
  // value, but only the first admits the closing bracket.
  return state_ == TokenState::kTopValue || state_ == TokenState::kArrayStart || state_ == TokenState::kArrayValue ||
         state_ == TokenState::kObjectValue;
}

// Moves on after a complete value, be it a scalar, a closed container or one decoded whole. At the
// top level the state stays as it is, so values can follow one another in the same stream.
void Decoder::TokenValueEnd() {
  switch (state_) {
    case TokenState::kArrayStart:
    case TokenState::kArrayValue:
      state_ = TokenState::kArrayComma;
      break;
    case TokenState::kObjectValue:
      state_ = TokenState::kObjectComma;
      break;
    default:
      break;
  }
}

// Lets whole values be decoded between tokens: it consumes the comma or colon that NextToken would
// have taken. Where a key is due it fails, as keys come from NextToken. FinishStreamValue has to
// follow once the value has been read.
Status Decoder::StartStreamValue() {
  if (state_ == TokenState::kArrayComma) {
    CS_CHECK(Expect(',', "after array element"));
    state_ = TokenState::kArrayValue;
  } else if (state_ == TokenState::kObjectColon) {
    CS_CHECK(Expect(':', "after object key"));
    state_ = TokenState::kObjectValue;
  }
  if (!TokenValueAllowed()) {
    SkipSpace();
    return Fail(InvalidChar("looking for beginning of value"));
  }
  return Ok();
}

void Decoder::FinishStreamValue() { TokenValueEnd(); }

Result<char> Decoder::PeekByte() {
  SkipSpace();
  // Running out between values is reported as the end of the stream rather than as a syntax error,
  // unless the source itself failed.
  if (pos_ >= in_.size()) return Fail(EndError(errors::EndOfStream()));
  return in_[pos_];
}

// Consumes only space. It is false at a closing bracket, at the end and after a failed read; the
// stored read error comes out again from the next call that needs a byte.
bool Decoder::More() {
  const Result<char> c = PeekByte();
  return c && *c != ']' && *c != '}';
}

Result<std::string_view> Decoder::DecodeRaw() {
  CS_CHECK(StartStreamValue());
  const std::string_view raw = CS_TRY(ReadRaw());
  // Touches only state_, so raw stays good. After an error above it is not reached, and the state
  // still expects a value.
  FinishStreamValue();
  return raw;
}

// Commas and colons are checked and consumed but not handed out: {"a":[1]} gives begin object,
// string a, begin array, number 1, end array, end object. state_ says what may come next, and
// stack_ keeps the state around each open container.
Result<Token> Decoder::NextToken() {
  for (;;) {
    SkipSpace();
    if (pos_ >= in_.size()) {
      if (state_ == TokenState::kTopValue) return Fail(EndError(errors::EndOfStream()));
      return Fail(UnexpectedEnd());
    }
    Token t;
    t.offset = InputOffset();
    const char c = in_[pos_];
    switch (c) {
      case '[':
      case '{': {
        if (!TokenValueAllowed()) return Fail(InvalidChar("looking for beginning of value"));
        CS_CHECK(Enter());
        ++pos_;
        // Saves the state the container was found in. At its close that state is restored and
        // TokenValueEnd moves it on, so an array held as a member's value goes from kObjectValue
        // to kObjectComma.
        stack_.push_back(state_);
        state_ = c == '[' ? TokenState::kArrayStart : TokenState::kObjectStart;
        t.kind = c == '[' ? TokenKind::kBeginArray : TokenKind::kBeginObject;
        return t;
      }
      case ']':
      case '}': {
        const bool array = c == ']';
        // A state reached just after a comma is not in the list, so "[1,]" is refused. The states
        // accepted exist only inside an open container of the same type, so stack_ is not empty
        // below.
        const bool ok = array ? (state_ == TokenState::kArrayStart || state_ == TokenState::kArrayComma)
                              : (state_ == TokenState::kObjectStart || state_ == TokenState::kObjectComma);
        if (!ok) {
          return Fail(InvalidChar(state_ == TokenState::kObjectKey    ? "looking for beginning of object key string"
                                  : state_ == TokenState::kArrayValue ? "looking for beginning of value"
                                  : array                             ? "after array element"
                                                                      : "after object key:value pair"));
        }
        ++pos_;
        --depth_;
        state_ = stack_.back();
        stack_.pop_back();
        TokenValueEnd();
        t.kind = array ? TokenKind::kEndArray : TokenKind::kEndObject;
        return t;
      }
      case ':':
        if (state_ != TokenState::kObjectColon) return Fail(InvalidChar("looking for beginning of value"));
        ++pos_;
        state_ = TokenState::kObjectValue;
        continue;
      case ',':
        if (state_ == TokenState::kArrayComma) {
          ++pos_;
          state_ = TokenState::kArrayValue;
          continue;
        }
        if (state_ == TokenState::kObjectComma) {
          ++pos_;
          state_ = TokenState::kObjectKey;
          continue;
        }
        return Fail(InvalidChar("looking for beginning of value"));
      default:
        break;
    }
    if (state_ == TokenState::kObjectStart || state_ == TokenState::kObjectKey) {
      if (c != '"') return Fail(InvalidChar("looking for beginning of object key string"));
      t.kind = TokenKind::kString;
      CS_CHECK(ReadString(t.text));
      // A key has the same token kind as a string value; only the state tells them apart, so it
      // must go to the colon here and not through TokenValueEnd.
      state_ = TokenState::kObjectColon;
      return t;
    }
    if (!TokenValueAllowed()) {
      return Fail(InvalidChar(state_ == TokenState::kObjectColon ? "after object key" : "after array element"));
    }
    const ValueKind kind = CS_TRY(PeekKind());
    switch (kind) {
      case ValueKind::kString:
        t.kind = TokenKind::kString;
        CS_CHECK(ReadString(t.text));
        break;
      case ValueKind::kNumber:
        t.kind = TokenKind::kNumber;
        // Copied because the token may be kept after the window has moved on.
        t.text = std::string(CS_TRY(ReadNumber()));
        break;
      case ValueKind::kBool:
        t.kind = CS_TRY(ReadBool()) ? TokenKind::kTrue : TokenKind::kFalse;
        break;
      case ValueKind::kNull:
        CS_CHECK(ReadNull());
        t.kind = TokenKind::kNull;
        break;
      default:
        break;  // brackets were handled above
    }
    TokenValueEnd();
    return t;
  }
}

}  // namespace corvanesync::json
