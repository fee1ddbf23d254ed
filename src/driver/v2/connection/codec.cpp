/*
 * Turns values into request bytes and reply bytes into filled targets, as JSON, Quobin or raw
 * data. Value and Output carry type-erased functions that the codecs call, so no codec knows the
 * concrete type it works on. DecoderFor matches the whole string, so a caller has to strip
 * parameters first: "text/plain; charset=utf-8" would give null.
 */
#include "driver/v2/connection/codec.h"

namespace corvanesync::connection {

Status Value::EncodeJSON(json::Writer& w) const {
  // json_ is empty for a value made from Bytes, and calling an empty std::function would throw, so
  // the case becomes an error here.
  if (!json_) return Fail(errors::New("a byte sequence has no JSON form"));
  return json_(w);
}

Result<quobin::Slice> Value::EncodeQuobin() const {
  if (!quobin_) return Fail(errors::New("a byte sequence has no binary document form"));
  return quobin_();
}

Status Output::DecodeQuobin(const quobin::Slice& s) const {
  // Also catches an Output without any target, whose functions are empty too.
  if (!quobin_)
    return Fail(errors::New("the output cannot be filled from a binary document: a byte buffer wants raw bytes"));
  return quobin_(s);
}

Status Output::DecodeJSON(json::Decoder& d) const {
  if (!json_) return Fail(errors::New("the output cannot be filled from JSON: a byte buffer wants raw bytes"));
  return json_(d);
}

namespace {

class JsonCodec final : public Decoder {
 public:
  Status Decode(http::BodyReader& reader, const Output& output) const override {
    json::Decoder d([&reader](std::span<char> buf) { return reader.Read(buf); });
    // An empty body is the end of the stream, which callers may accept.
    if (auto peek = d.PeekByte(); !peek) {
      // Peeking first separates a body with no first byte, reported as EndOfStream, from a failed
      // read, whose error passes through unchanged.
      return Fail(errors::IsEOF(peek.error()) ? errors::EndOfStream() : peek.error());
    }
    return output.DecodeJSON(d);
  }

  Result<std::string> Encode(const Value& input) const override {
    json::Writer w;
    CS_CHECK(input.EncodeJSON(w));
    w.Char('\n');
    return w.Take();
  }

  Status Reencode(const Value& input, const Output& output) const override {
    json::Writer w;
    CS_CHECK(input.EncodeJSON(w));
    // The text goes straight into a decoder, so it does not get the newline that Encode appends.
    json::Decoder d(w.Buffer());
    return output.DecodeJSON(d);
  }
};

class QbinCodec final : public Decoder {
 public:
  Status Decode(http::BodyReader& reader, const Output& output) const override {
    // The reply is read whole: a value's members are read in place.
    const std::string body = CS_TRY(http::ReadAll(reader));
    if (body.empty()) return Fail(errors::EndOfStream());
    // As with JSON, bytes after the first value are not looked at.
    return output.DecodeQuobin(quobin::Slice(body));
  }

  Result<std::string> Encode(const Value& input) const override {
    const quobin::Slice value = CS_TRY(input.EncodeQuobin());
    // Copies the bytes into a string that no longer depends on the slice.
    return std::string(value.bytes().begin(), value.bytes().end());
  }

  Status Reencode(const Value& input, const Output& output) const override {
    return output.DecodeQuobin(CS_TRY(input.EncodeQuobin()));
  }
};

class BytesCodec final : public Decoder {
 public:
  Status Decode(http::BodyReader& reader, const Output& output) const override {
    // Tested before the read, so a wrong output fails without consuming the reader.
    if (output.bytes() == nullptr) return Fail(errors::New("a byte buffer must be given as output"));
    // Replaces the earlier content. An empty body gives an empty buffer and success, where the
    // other two codecs report EndOfStream.
    output.bytes()->data = CS_TRY(http::ReadAll(reader));
    return Ok();
  }

  Result<std::string> Encode(const Value& input) const override {
    if (input.bytes() == nullptr) return Fail(errors::New("a byte sequence must be given as input"));
    return input.bytes()->data;
  }

  Status Reencode(const Value&, const Output&) const override { return Ok(); }
};

}  // namespace

const Decoder& jsonDecoder() {
  // A function-local static is built once, on first use, even with several threads calling. Its
  // address stays the same, so codecs can be compared by pointer.
  static const JsonCodec codec;
  return codec;
}

const Decoder& qbinDecoder() {
  static const QbinCodec codec;
  return codec;
}

const Decoder& bytesDecoder() {
  static const BytesCodec codec;
  return codec;
}

const Decoder* DecoderFor(std::string_view contentType) {
  if (contentType == "text/plain" || contentType == "application/zip" || contentType == "application/octet-stream") {
    return &bytesDecoder();
  }
  if (contentType == "application/json") return &jsonDecoder();
  if (contentType == "application/x-quobin") return &qbinDecoder();
  return nullptr;
}

}  // namespace corvanesync::connection
