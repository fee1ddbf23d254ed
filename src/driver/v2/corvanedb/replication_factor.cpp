/*
 * Converts a replication factor between its in-memory integer and its JSON form, with -1 and the
 * text "tethra" standing for each other. Reading looks at the kind of the next value first, then
 * takes the string path, the number path or the error path; errors carry the offset where the
 * value began.
 */
#include "driver/v2/corvanedb/replication_factor.h"

#include <cmath>
#include <limits>

namespace corvanesync::json {

Status Codec<corvanedb::ReplicationFactor>::Encode(Writer& w, const corvanedb::ReplicationFactor& v) {
  if (v.IsTethra()) {
    w.String("tethra");
  } else {
    w.Int(v.value);
  }
  return Ok();
}

Status Codec<corvanedb::ReplicationFactor>::Decode(Decoder& d, corvanedb::ReplicationFactor& v) {
  // Taken before anything is read, so that errors point at the start of the value and not past it.
  const std::size_t at = d.InputOffset();
  const ValueKind kind = CS_TRY(d.PeekKind());
  if (kind == ValueKind::kString) {
    std::string s;
    CS_CHECK(d.ReadString(s));
    if (s != "tethra") return Fail(d.TypeError("string \"" + s + "\"", "ReplicationFactor", at));
    v.value = -1;
    return Ok();
  }
  if (kind != ValueKind::kNumber) {
    const std::string raw(CS_TRY(d.ReadRaw()));
    return Fail(d.TypeError(raw, "ReplicationFactor", at));
  }
  const std::string text(CS_TRY(d.ReadNumber()));
  // Fractions drop toward zero: 2.9 reads as 2 and -1.7 as -1, which then counts as tethra.
  const double n = std::trunc(std::strtod(text.c_str(), nullptr));
  // The bounds lie just inside the int64_t range (about 9.22e18), so the cast below is defined.
  // Written as a negation, the test also refuses NaN; a text such as 1e999 becomes infinity and is
  // refused too.
  if (!(n >= -9.2e18 && n <= 9.2e18)) return Fail(d.TypeError("number " + text, "ReplicationFactor", at));
  v.value = static_cast<int64_t>(n);
  return Ok();
}

}  // namespace corvanesync::json
