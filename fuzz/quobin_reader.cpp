// The Quobin reader on a peer's bytes: every member of every array and
// object is read (by index, by iterator and, for objects, by Get on its
// key), the same bytes are cut from a stream by SliceFromReader, and what
// the dumper accepts must be one valid JSON text that the Quobin parser
// reads. The first byte chooses the dumper's options.
#include <string>

#include "base/nctx/reader.h"
#include "harness.h"
#include "json/decoder.h"
#include "quobin/dumper.h"
#include "quobin/iterator.h"
#include "quobin/parser.h"
#include "quobin/stream.h"

namespace {

using namespace corvanesync;

// Deeper values are still read by the dumper, which bounds its own depth.
constexpr int kQuobinWalkDepth = 64;

void ReadScalar(const quobin::Slice& s) {
  (void)s.GetBool();
  (void)s.GetDouble();
  (void)s.GetInt();
  (void)s.GetUInt();
  (void)s.GetUTCDate();
  (void)s.GetStringLength();
  if (auto text = s.GetString()) CS_FUZZ_CHECK(s.IsEqualString(*text).value_or(false));
  (void)s.GetBinary();
}

void Walk(const quobin::Slice& s, int depth);

void WalkArray(const quobin::Slice& s, int depth) {
  auto length = s.Length();
  if (!length) return;
  quobin::ValueLength walked = 0;
  if (auto it = quobin::NewArrayIterator(s)) {
    for (; it->IsValid(); ++walked) {
      auto member = it->Value();
      if (!member) return;
      // A corrupt array may give another member by index than by walking
      // (members of unequal size where all should be equal): only the
      // bounds, which the sanitizers watch, hold for both.
      (void)s.At(walked);
      Walk(*member, depth + 1);
      if (!it->Next()) return;
    }
    CS_FUZZ_CHECK(walked == *length);
  }
  CS_FUZZ_CHECK(!s.At(*length));
}

void WalkObject(const quobin::Slice& s, int depth) {
  auto length = s.Length();
  if (!length) return;
  for (const bool inOrder : {false, true}) {
    auto it = quobin::NewObjectIterator(s, inOrder);
    if (!it) return;
    quobin::ValueLength walked = 0;
    for (; it->IsValid(); ++walked) {
      auto key = it->Key();
      auto value = it->Value();
      if (!key || !value) return;
      if (inOrder) Walk(*value, depth + 1);
      // A corrupt index may hide the member from Get: only reading counts.
      if (auto name = key->GetString()) (void)s.Get(*name);
      if (!it->Next()) return;
    }
    CS_FUZZ_CHECK(walked == *length);
  }
  for (quobin::ValueLength i = 0; i < *length; ++i) {
    (void)s.KeyAt(i);
    (void)s.KeyAt(i, false);
    (void)s.ValueAt(i);
  }
  (void)s.Get("_key");
  (void)s.HasKey("", "a");
}

void Walk(const quobin::Slice& s, int depth) {
  if (depth > kQuobinWalkDepth) return;
  (void)s.ByteSize();
  (void)s.Next();
  if (s.IsArray()) {
    WalkArray(s, depth);
  } else if (s.IsObject()) {
    WalkObject(s, depth);
  } else {
    ReadScalar(s);
  }
}

// The bytes a stream gives as one value are exactly the value's own.
void CheckStreamCut(std::string_view bytes) {
  auto reader = nctx::NewStringReader(std::string(bytes));
  auto cut = quobin::SliceFromReader(*reader);
  if (!cut || !cut->has_value()) return;
  const quobin::Slice whole(bytes);
  auto size = whole.ByteSize();
  CS_FUZZ_CHECK(size.has_value() && *size == (*cut)->bytes().size());
  CS_FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>((*cut)->bytes().data()), *size) ==
                bytes.substr(0, *size));
}

void CheckDump(const quobin::Slice& s, const quobin::DumperOptions& options) {
  std::string text;
  if (!quobin::Dumper(text, options).Append(s)) return;
  json::Decoder decoder(text);
  CS_FUZZ_CHECK(decoder.Skip().has_value());
  auto after = decoder.PeekByte();
  CS_FUZZ_CHECK(!after && errors::IsEOF(after.error()));
  // Text equality is quobin_json's check: an object here may list its
  // members in an order the parser, which sorts, does not keep.
  CS_FUZZ_CHECK(quobin::ParseJSONFromUTF8(text).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t choice = in.TakeByte();
  const std::string_view bytes = in.Rest();
  const quobin::Slice s(bytes);
  Walk(s, 0);
  CheckStreamCut(bytes);
  CheckDump(s, quobin::DumperOptions{.EscapeUnicode = (choice & 1) != 0,
                                     .EscapeForwardSlashes = (choice & 2) != 0,
                                     .UnsupportedTypeBehavior =
                                         (choice & 4) != 0 ? quobin::UnsupportedTypeBehavior::ConvertUnsupportedType
                                                           : quobin::UnsupportedTypeBehavior::NullifyUnsupportedType});
  return 0;
}
