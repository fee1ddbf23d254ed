// Raw JSON text that travels as it is: written verbatim, read as the bytes
// of one whole value. The bytes live in an immutable shared buffer, so a
// RawMessage is copied by taking a reference, never by copying its bytes;
// queues hand the same published bytes to every reader this way. A value
// read from a shared document (Unmarshal of a shared buffer) is a view into
// that document's buffer and keeps the whole buffer alive while it lives.
//
// An empty RawMessage is written as null (and counts as empty for
// `omitempty`); reading null gives an empty one. Reading replaces every
// byte that is not valid UTF-8 by U+FFFD, as the decoder does in strings:
// a peer's value then has the same bytes whether it travels as it is or
// inside a JSON string (a split queue message), whose writer would
// replace them. Writing checks that the
// bytes are one valid JSON value (without copying them) and fails with the
// decoder's SyntaxError otherwise, so broken bytes never corrupt the
// document around them; a value the decoder read (and its copies) is one
// already and is written without that second pass, which cost a bulk
// write of received documents about as much as copying them.
// Immutable: safe to share between threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace corvanesync::json {

class Writer;
class Decoder;

template <class T>
struct Codec;

class RawMessage {
 public:
  RawMessage() = default;
  // Takes the bytes over without copying them.
  explicit RawMessage(std::string bytes);
  explicit RawMessage(std::shared_ptr<const std::string> bytes)
      : owner_(bytes), view_(bytes ? std::string_view(*bytes) : std::string_view()) {}
  // The bytes `view`, which lie within memory that `owner` keeps alive
  // (a string, or a block that many values were written into).
  RawMessage(std::shared_ptr<const void> owner, std::string_view view) : owner_(std::move(owner)), view_(view) {}

  std::string_view View() const { return view_; }
  // What keeps the bytes alive; null for an empty message.
  const std::shared_ptr<const void>& Owner() const { return owner_; }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }

 private:
  friend struct Codec<RawMessage>;

  std::shared_ptr<const void> owner_;
  std::string_view view_;
  bool read_ = false;  // read by the decoder as one whole value
};

template <>
struct Codec<RawMessage> {
  static constexpr std::string_view kTypeName = "RawMessage";
  static Status Encode(Writer& w, const RawMessage& m);
  static Status Decode(Decoder& d, RawMessage& m);
  static bool IsEmpty(const RawMessage& m) { return m.empty(); }
};

}  // namespace corvanesync::json
