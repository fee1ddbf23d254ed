// The three codecs a connection encodes request bodies and decodes replies
// with, chosen by content type, and the type-erased values they work on:
// - jsonDecoder: one JSON value; written compact with one trailing newline
//   (the writer escapes <, > and & as \u003c, \u003e, \u0026);
// - qbinDecoder: one value of the binary document format (Quobin), through
//   the same record descriptions as JSON;
// - bytesDecoder: raw bytes, in and out of a `Bytes`.
// The codecs are stateless; one shared instance of each exists and is safe
// to use from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/errors/error.h"
#include "http/client/transport.h"
#include "json/codec.h"
#include "quobin/decoder.h"
#include "quobin/encoder.h"

namespace corvanesync::connection {

// A byte sequence: the body of a raw request or the output of a raw reply.
struct Bytes {
  std::string data;
};

// A request body: a copy of any value the JSON and binary codecs can write,
// or `Bytes`.
class Value {
 public:
  template <class T>
  static Value Of(T v) {
    auto held = std::make_shared<const T>(std::move(v));
    Value out;
    if constexpr (std::is_same_v<T, Bytes>) {
      out.bytes_ = std::shared_ptr<const Bytes>(held);
    } else {
      out.json_ = [held](json::Writer& w) { return json::Encode(w, *held); };
      out.quobin_ = [held] { return quobin::Marshal(*held); };
    }
    return out;
  }

  // Null when the value is not a byte sequence.
  const Bytes* bytes() const { return bytes_.get(); }
  // Appends the JSON text; a byte sequence has none and fails.
  Status EncodeJSON(json::Writer& w) const;
  // The value in the binary document format; a byte sequence has none.
  Result<quobin::Slice> EncodeQuobin() const;

 private:
  std::function<Status(json::Writer&)> json_;
  std::function<Result<quobin::Slice>()> quobin_;
  std::shared_ptr<const Bytes> bytes_;
};

// Where a reply is decoded to: a reference to any value the JSON and binary
// codecs can fill, or to `Bytes`; or nothing. The target must outlive the call.
class Output {
 public:
  Output() = default;
  template <class T>
  requires(!std::is_same_v<std::remove_cv_t<T>, Output>) Output(T& target) {  // NOLINT: any fillable value converts
    if constexpr (std::is_same_v<T, Bytes>) {
      bytes_ = &target;
    } else {
      json_ = [&target](json::Decoder& d) { return d.Decode(target); };
      quobin_ = [&target](const quobin::Slice& s) { return quobin::Unmarshal(s, &target); };
    }
  }

  bool present() const { return bytes_ != nullptr || json_ != nullptr; }
  // Null when the output is not a byte buffer.
  Bytes* bytes() const { return bytes_; }
  // Reads the next JSON value into the target; no target fails.
  Status DecodeJSON(json::Decoder& d) const;
  // Decodes one binary-format value into the target; no target fails.
  Status DecodeQuobin(const quobin::Slice& s) const;

 private:
  std::function<Status(json::Decoder&)> json_;
  std::function<Status(const quobin::Slice&)> quobin_;
  Bytes* bytes_ = nullptr;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Reads one value from the reader into the output. An empty body fails
  // with errors::EndOfStream (errors::IsEOF).
  virtual Status Decode(http::BodyReader& reader, const Output& output) const = 0;
  // The encoded bytes of the input.
  virtual Result<std::string> Encode(const Value& input) const = 0;
  // Encodes the input and decodes that into the output.
  virtual Status Reencode(const Value& input, const Output& output) const = 0;
};

const Decoder& jsonDecoder();
const Decoder& qbinDecoder();
const Decoder& bytesDecoder();

// The codec of a content type, compared exactly (case and all): bytes for
// "text/plain", "application/zip" and "application/octet-stream", JSON for
// "application/json", binary for "application/x-quobin"; null otherwise.
const Decoder* DecoderFor(std::string_view contentType);

}  // namespace corvanesync::connection
