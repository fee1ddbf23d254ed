#pragma once

#include <cerrno>
#include <string_view>

#include "base/errors/error.h"

namespace corvanesync::os {

// A failed system call: "open: No such file or directory", with the stack
// of the caller that made it.
inline Error SysErr(std::string_view call, int number = errno, errors::Location where = errors::Location::current()) {
  return errors::WithStack(errors::Syscall(call, errors::Errno(number)), where);
}

}  // namespace corvanesync::os
