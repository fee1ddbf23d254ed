// Raw JSON text that travels as it is: written verbatim, read as the bytes
// of one whole value. The bytes live in one immutable shared buffer, so a
// RawMessage is copied by taking a reference, never by copying its bytes;
// queues hand the same published bytes to every reader this way.
//
// An empty RawMessage is written as null (and counts as empty for
// `omitempty`); reading null gives an empty one. Writing checks that the
// bytes are one valid JSON value (without copying them) and fails with the
// decoder's SyntaxError otherwise, so broken bytes never corrupt the
// document around them. Immutable: safe to share between threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace corvanesync::json {

class Writer;
class Decoder;

class RawMessage {
 public:
  RawMessage() = default;
  // Takes the bytes over without copying them.
  explicit RawMessage(std::string bytes);
  explicit RawMessage(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}

  std::string_view View() const { return bytes_ ? std::string_view(*bytes_) : std::string_view(); }
  std::size_t size() const { return bytes_ ? bytes_->size() : 0; }
  bool empty() const { return size() == 0; }
  // The shared buffer itself (null for an empty message).
  const std::shared_ptr<const std::string>& Shared() const { return bytes_; }

 private:
  std::shared_ptr<const std::string> bytes_;
};

template <class T>
struct Codec;

template <>
struct Codec<RawMessage> {
  static constexpr std::string_view kTypeName = "RawMessage";
  static Status Encode(Writer& w, const RawMessage& m);
  static Status Decode(Decoder& d, RawMessage& m);
  static bool IsEmpty(const RawMessage& m) { return m.empty(); }
};

}  // namespace corvanesync::json
