// The least a caller of the agency needs of a connection: send one request
// and get the reply's body and status. The agency's long poll goes through
// it (an adapter over the version-1 driver's agency connection lives in
// agency/cache), so that tests can script the agency's answers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

#include "base/errors/error.h"
#include "base/nctx/reader.h"
#include "base/runtime/context.h"

namespace corvanesync::agency::conn {

struct Reply {
  // The reply's body; null when there is none.
  std::shared_ptr<nctx::Reader> Body;
  int StatusCode = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Sends `method` to `endpoint` (a path, with its query) with `body` when
  // given, and returns the reply whatever its status; fails only when no
  // reply was had. Blocks until the reply came or ctx ended.
  virtual Result<Reply> Execute(const Context& ctx, std::string_view method, std::string_view endpoint,
                                std::optional<std::string> body) = 0;
};

// The name of a value's dynamic type ("corvanesync::agency::cache::
// driverV1AgencyAdapter"), for messages that say which connection failed.
std::string TypeName(const std::type_info& type);

}  // namespace corvanesync::agency::conn
