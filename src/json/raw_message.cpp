#include "json/raw_message.h"

#include <cstdint>
#include <cstring>
#include <optional>

#include "base/utils/utf8.h"
#include "json/decoder.h"
#include "json/writer.h"

namespace corvanesync::json {
namespace {

// `raw` with every byte that is not part of valid UTF-8 replaced by U+FFFD,
// as the decoder reads strings; nullopt when there is none to replace. In a
// valid value such bytes stand only inside strings, so the value stays
// valid and its strings read as before.
std::optional<std::string> ReplaceInvalidUTF8(std::string_view raw) {
  std::optional<std::string> out;
  std::size_t copied = 0;  // raw[0, copied) is in `out`
  for (std::size_t i = 0; i < raw.size();) {
    // Most documents are ASCII throughout: eight bytes a step while they
    // are, rather than one, on every document a message carries.
    if (uint64_t w; i + 8 <= raw.size() && (std::memcpy(&w, raw.data() + i, 8), (w & 0x8080808080808080ULL) == 0)) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(raw[i]) < 0x80) {
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::Decode(raw.substr(i));
    if (!d.valid) {
      if (!out) out.emplace();
      out->append(raw.substr(copied, i - copied));
      utf8::Append(*out, utf8::kReplacement);
      copied = i + d.size;
    }
    i += d.size;
  }
  if (out) out->append(raw.substr(copied));
  return out;
}

}  // namespace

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
  if (!m.read_) {
    Decoder check(m.View());
    CS_CHECK(check.Skip());
    CS_CHECK(check.ExpectEnd());
  }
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
  if (auto replaced = ReplaceInvalidUTF8(raw)) {
    m = RawMessage(std::move(*replaced));
  } else {
    m = d.Owner() ? RawMessage(d.Owner(), raw) : RawMessage(std::string(raw));
  }
  m.read_ = true;
  return Ok();
}

}  // namespace corvanesync::json
