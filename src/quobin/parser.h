// Parsing JSON text into a value of the binary document format.
//
// The text is read with the JSON reader of src/json (numbers kept as their
// text, strings with each byte that is not valid UTF-8 replaced by U+FFFD,
// nesting bounded by json::kMaxNestingDepth) and every token goes to a
// `Builder`: inside an object every other string is a key. A number that
// reads as an unsigned 64-bit integer becomes a UInt (0 to 9 one SmallInt
// byte), else one that reads as a signed 64-bit integer an Int (-6 to 9 a
// SmallInt), else a Double; a number past the Double range fails.
//
// Failures: `ParseError` for the reader's and the number conversion's
// failures (with the byte offset of a syntax error, 0 otherwise), text
// cut off inside a token or right after a comma or colon included;
// `BuilderNotClosedError` for text that ends between the values of an
// open array or object; builder errors as they are. Text holding several top-level values gives
// them one after another.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/nctx/reader.h"
#include "json/decoder.h"
#include "quobin/builder.h"
#include "quobin/slice.h"

namespace corvanesync::quobin {

struct ParserOptions {
  // Open every array in the compact form.
  bool BuildUnindexedArrays = false;
  // Open every object in the compact form.
  bool BuildUnindexedObjects = false;
};

class Parser {
 public:
  Parser(json::Decoder input, ParserOptions options = {}) : input_(std::move(input)), options_(options) {}

  // Feeds the whole input into the builder.
  Status Parse();
  const Builder& builder() const { return builder_; }

 private:
  Status addNumber(std::string_view text);

  json::Decoder input_;
  ParserOptions options_;
  Builder builder_;
};

// The value of the JSON text read from `r`: an empty Slice (None) for empty
// text. The Slice holds its own bytes.
Result<Slice> ParseJSON(nctx::Reader& r, ParserOptions options = {});
// The same over text in memory.
Result<Slice> ParseJSONFromUTF8(std::string_view text, ParserOptions options = {});

}  // namespace corvanesync::quobin
