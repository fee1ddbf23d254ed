// The canonical JSON text: the bytes that both sides of a synchronization
// hash to compare views, documents and indexes, so every rule is part of
// the format. It is the writer's text (writer.h: no whitespace, object keys
// of generic values in byte order, a record's members in declared order,
// `<`, `>`, `&`, U+2028/U+2029 and control characters escaped, invalid
// UTF-8 as \ufffd, numbers in the ECMAScript number-to-text form such as 1,
// 1.5, 1e+21 and 1e-7) with one addition: every number of a generic value is
// written as a double, as the peer, which holds free-form numbers as
// doubles, writes it. Every checksum over JSON goes through this function.
#pragma once

#include <string>

#include "json/codec.h"

namespace corvanesync::json {

template <class T>
Result<std::string> CanonicalMarshal(const T& v) {
  Writer w;
  w.WriteGenericNumbersAsDoubles();
  CS_CHECK(EncodeValue(w, v));
  return w.Take();
}

}  // namespace corvanesync::json
