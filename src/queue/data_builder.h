// The payload side of the message envelope: `DataBuilder` is what every
// payload of a data or control message is, and the codes that name them.
//
// A payload is a described record (json/record.h) that also reports its
// code. Declare one by deriving from `Payload<Self>` and describing the
// fields with CS_RECORD; its JSON then comes from the description:
//
//   struct PingMessage : queue::Payload<PingMessage> {
//     bool OutOfSyncRestart = false;
//     int GetType() const override { return 2001; }
//   };
//   CS_RECORD(PingMessage, CS_FIELD(OutOfSyncRestart, "outOfSyncRestart", omitempty))
//
// Payload objects belong to one task at a time; nothing here is shared.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "json/codec.h"

namespace corvanesync::queue {

class DataBuilder {
 public:
  virtual ~DataBuilder() = default;
  // The payload's code: the envelope's "type" (data) or "command" (control).
  virtual int GetType() const = 0;
  // The payload's own JSON object, through its record description.
  virtual Status EncodeJSON(json::Writer& w) const = 0;
  virtual Status DecodeJSON(json::Decoder& d) = 0;
};

// The bridge from a described record to DataBuilder's JSON operations.
// `Base` is DataBuilder or another payload the record extends.
template <class Self, class Base = DataBuilder>
class Payload : public Base {
 public:
  using Base::Base;
  Status EncodeJSON(json::Writer& w) const override { return json::Encode(w, static_cast<const Self&>(*this)); }
  Status DecodeJSON(json::Decoder& d) override { return json::DecodeValue(d, static_cast<Self&>(*this)); }
};

// A payload that is only its code; its JSON is an empty object.
class typedMessage : public Payload<typedMessage> {
 public:
  typedMessage() = default;
  explicit typedMessage(int code) : command(code) {}
  int GetType() const override { return command; }

  int command = 0;
};
CS_RECORD(typedMessage, CS_FIELD(command, "-"))

// A code with a text: the failure messages, whose "value" is the reason.
class StringMessage : public Payload<StringMessage, typedMessage> {
 public:
  StringMessage() = default;
  StringMessage(int code, std::string value) : Value(std::move(value)) { command = code; }

  std::string Value;
};
CS_RECORD(StringMessage, CS_BASE(typedMessage), CS_FIELD(Value, "value"))

}  // namespace corvanesync::queue

// The envelope's "data": the payload's object, left out when there is
// none. Reading fills the payload object already in place (the one the
// receiver expects); with none in place the value is skipped.
template <>
struct corvanesync::json::Codec<std::shared_ptr<corvanesync::queue::DataBuilder>> {
  static constexpr std::string_view kTypeName = "DataBuilder";
  static Status Encode(Writer& w, const std::shared_ptr<queue::DataBuilder>& p) {
    if (!p) {
      w.Null();
      return Ok();
    }
    return p->EncodeJSON(w);
  }
  static Status Decode(Decoder& d, std::shared_ptr<queue::DataBuilder>& p) {
    if (!p) return d.Skip();
    return p->DecodeJSON(d);
  }
  static bool IsEmpty(const std::shared_ptr<queue::DataBuilder>& p) { return !p; }
};
