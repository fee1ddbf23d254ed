// The JSON-to-Quobin parser on outside JSON text, then the dumper, then
// the parser again: both values must dump to the same text. The one change
// allowed is negative zero: a Double -0 dumps as -0, which reads back as
// the integer 0. The first byte chooses compact arrays and objects.
#include <string>
#include <string_view>

#include "harness.h"
#include "quobin/dumper.h"
#include "quobin/parser.h"

namespace {

using namespace corvanesync;

// `text` (JSON) with the sign of every number -0 dropped, strings
// untouched: a Double -0 dumps as -0, which reads back as the integer 0.
std::string WithoutNegativeZero(std::string_view text) {
  std::string out;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        out += c;
        ++i;
        if (i < text.size()) out += text[i];
        continue;
      }
      inString = c != '"';
    } else if (c == '"') {
      inString = true;
    } else if (c == '-' && text.substr(i + 1, 1) == "0" &&
               (i + 2 == text.size() || std::string_view(",]}").find(text[i + 2]) != std::string_view::npos)) {
      continue;
    }
    out += c;
  }
  return out;
}

std::string DumpQuobinValue(const quobin::Slice& s) {
  std::string text;
  // Every type the parser builds has a JSON form.
  CS_FUZZ_CHECK(quobin::Dumper(text, quobin::DumperOptions{.UnsupportedTypeBehavior =
                                                               quobin::UnsupportedTypeBehavior::FailOnUnsupportedType})
                    .Append(s)
                    .has_value());
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t choice = in.TakeByte();
  const quobin::ParserOptions options{.BuildUnindexedArrays = (choice & 1) != 0,
                                      .BuildUnindexedObjects = (choice & 2) != 0};
  auto parsed = quobin::ParseJSONFromUTF8(in.Rest(), options);
  if (!parsed || parsed->IsNone()) return 0;
  const std::string written = DumpQuobinValue(*parsed);
  auto again = quobin::ParseJSONFromUTF8(written, options);
  CS_FUZZ_CHECK(again.has_value());
  CS_FUZZ_CHECK(DumpQuobinValue(*again) == WithoutNegativeZero(written));
  return 0;
}
