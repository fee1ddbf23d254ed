// Readers for the shapes of the database's JSON replies that the driver's
// operations need. Each has a JSON codec, so it can stand as a member of a
// reply record and receive that member's raw value:
// - multiUnmarshaller: one reply decoded into several targets in turn;
//   written, it merges the JSON objects of all targets (later keys win,
//   keys sorted).
// - UnmarshalInto: one value into a caller's target that may be absent.
// - byteDecoder: one raw value kept as a private copy, to be decoded twice.
// - jsonReader: one large array kept as raw bytes and decoded one element
//   at a time (a cursor's result batch), so no list of all elements is
//   ever built.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "json/codec.h"

namespace corvanesync::corvanedb {

// A value the JSON reader can fill and the writer can write, by reference;
// the referenced value must outlive the target.
class JSONTarget {
 public:
  template <class T>
  JSONTarget(T& target)  // NOLINT: any fillable value converts
      : decode_([&target](std::string_view bytes) { return json::Unmarshal(bytes, target); }) {
    if constexpr (!json::HasCodec<T> || json::HasEncodeCodec<T>) {
      encode_ = [&target]() { return json::Marshal(target); };
    } else {
      encode_ = []() -> Result<std::string> { return Fail(errors::New("json: target cannot be written")); };
    }
  }

  Status Decode(std::string_view bytes) const { return decode_(bytes); }
  Result<std::string> Encode() const { return encode_(); }

 private:
  std::function<Status(std::string_view)> decode_;
  std::function<Result<std::string>()> encode_;
};

class multiUnmarshaller {
 public:
  explicit multiUnmarshaller(std::vector<JSONTarget> targets) : targets_(std::move(targets)) {}

  // Decodes the same bytes into every target in order; the first failure
  // ends the loop, leaving later targets untouched.
  Status Decode(std::string_view bytes) const;
  // One JSON object merging the objects of all targets. A target whose
  // JSON is not an object fails; one that writes null adds nothing.
  Result<std::string> Encode() const;

 private:
  std::vector<JSONTarget> targets_;
};

template <class... T>
multiUnmarshaller newMultiUnmarshaller(T&... targets) {
  return multiUnmarshaller({JSONTarget(targets)...});
}

class UnmarshalInto {
 public:
  UnmarshalInto() = default;  // no target: decoding does nothing
  explicit UnmarshalInto(JSONTarget target) : target_(std::move(target)) {}

  Status Decode(std::string_view bytes) const;

 private:
  std::optional<JSONTarget> target_;
};

// A null target pointer gives a reader without target.
template <class T>
UnmarshalInto newUnmarshalInto(T* target) {
  return target == nullptr ? UnmarshalInto() : UnmarshalInto(JSONTarget(*target));
}

class byteDecoder {
 public:
  void Decode(std::string_view bytes) { bytes_.assign(bytes); }
  const std::string& Bytes() const { return bytes_; }

  template <class T>
  Status Unmarshal(T& target) const {
    return json::Unmarshal(bytes_, target);
  }

 private:
  std::string bytes_;
};

class jsonReader {
 public:
  jsonReader() = default;

  // Keeps a copy of `bytes` and consumes the first token (the opening
  // bracket); its failure is returned.
  Status Decode(std::string_view bytes);
  // True when the reader holds bytes and another element follows.
  bool HasMore();
  // The whole value as it was given (empty when never decoded).
  std::string_view Bytes() const { return bytes_ ? std::string_view(*bytes_) : std::string_view(); }
  // The next element into `target`; EndOfStream (errors::IsEOF) when there
  // is none.
  template <class T>
  Status Read(T& target) {
    if (!HasMore()) return Fail(errors::EndOfStream());
    return decoder_->Decode(target);
  }

 private:
  // The decoder points into `bytes_`, which therefore lives on the heap.
  std::unique_ptr<std::string> bytes_;
  std::unique_ptr<json::Decoder> decoder_;
};

}  // namespace corvanesync::corvanedb

namespace corvanesync::json {

template <>
struct Codec<corvanedb::multiUnmarshaller> {
  static Status Encode(Writer& w, const corvanedb::multiUnmarshaller& m);
  static Status Decode(Decoder& d, corvanedb::multiUnmarshaller& m);
};
template <>
struct Codec<corvanedb::UnmarshalInto> {
  static Status Decode(Decoder& d, corvanedb::UnmarshalInto& m);
};
template <>
struct Codec<corvanedb::byteDecoder> {
  static Status Decode(Decoder& d, corvanedb::byteDecoder& b);
};
template <>
struct Codec<corvanedb::jsonReader> {
  static Status Decode(Decoder& d, corvanedb::jsonReader& r);
};

}  // namespace corvanesync::json
