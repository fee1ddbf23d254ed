// For the driver's tests: the CorvaneError an error carries, or an empty
// record (flag false, code 0) when it carries none.
#pragma once

#include "driver/v2/shared/errors.h"

namespace corvanesync::shared::testing {

inline const CorvaneError& Corvane(const Error& err) {
  static const CorvaneError none;
  const auto* e = errors::As<CorvaneError>(err);
  return e != nullptr ? *e : none;
}

}  // namespace corvanesync::shared::testing
