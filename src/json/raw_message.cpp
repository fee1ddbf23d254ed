#include "json/raw_message.h"

#include "json/decoder.h"
#include "json/writer.h"

namespace corvanesync::json {

RawMessage::RawMessage(std::string bytes) {
  if (bytes.empty()) return;
  auto owner = std::make_shared<const std::string>(std::move(bytes));
  view_ = *owner;
  owner_ = std::move(owner);
}

Status Codec<RawMessage>::Encode(Writer& w, const RawMessage& m) {
  if (m.empty()) {
    w.Null();
    return Ok();
  }
  Decoder check(m.View());
  CS_CHECK(check.Skip());
  CS_CHECK(check.ExpectEnd());
  w.Raw(m.View());
  return Ok();
}

Status Codec<RawMessage>::Decode(Decoder& d, RawMessage& m) {
  const ValueKind kind = CS_TRY(d.PeekKind());
  if (kind == ValueKind::kNull) {
    CS_CHECK(d.ReadNull());
    m = RawMessage();
    return Ok();
  }
  const std::string_view raw = CS_TRY(d.ReadRaw());
  m = d.Owner() ? RawMessage(d.Owner(), raw) : RawMessage(std::string(raw));
  return Ok();
}

}  // namespace corvanesync::json
