// The one property every record codec must keep: what it writes, it reads
// back as a value that it writes again byte for byte.
#pragma once

#include "harness.h"
#include "json/codec.h"

namespace corvanesync::fuzz {

// Writes `value`, reads the text back and writes that again; stops the
// process when any step fails or the two texts differ. Returns the value
// read back, for checks of the harness's own.
template <class T>
T CheckJSONRewrite(const T& value) {
  auto written = json::Marshal(value);
  CS_FUZZ_CHECK(written.has_value());
  T again{};
  CS_FUZZ_CHECK(json::Unmarshal(*written, again).has_value());
  auto rewritten = json::Marshal(again);
  CS_FUZZ_CHECK(rewritten.has_value() && *rewritten == *written);
  return again;
}

}  // namespace corvanesync::fuzz
