#pragma once

#include "base/errors/error.h"
#include "driver/v2/shared/errors.h"

namespace corvanesync::corvanedb {

// The error of a status the operation does not accept, from the envelope
// read from the reply (number and message from the body).
inline Error StatusError(shared::ResponseStruct& envelope, int status) {
  return shared::AsError(envelope.AsCorvaneErrorWithCode(status));
}

// The error of a status alone (the body is not consulted).
inline Error CodeError(int status) { return shared::AsError(shared::AsCorvaneErrorWithCode(nullptr, status)); }

}  // namespace corvanesync::corvanedb
