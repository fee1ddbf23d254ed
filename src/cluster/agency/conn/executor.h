// Sends one request over a Connection and decodes its JSON reply into a
// record: the agency's long poll is one such call.
//
//   auto exec = NewExecutor<std::nullptr_t, poll::Response<Root>>(connection);
//   auto reply = CS_TRY(exec->ExecuteGet(ctx, "/_api/agency/poll"));
//   if (reply.StatusCode == 200 && reply.Output) ...
//
// The status is not judged here. Errors: "Marshal failed" (the input),
// "Execute <connection type> failed" (no reply), "json Decode failed" (a
// body that is not JSON of the output's shape). The body is read through
// the context's request byte counter. Holds only the connection; as safe
// from several threads as that connection is.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/nctx/counter.h"
#include "cluster/agency/conn/connection.h"
#include "json/codec.h"

namespace corvanesync::agency::conn {

template <class Out>
struct ExecuteReply {
  // The decoded body; absent when the reply had none.
  std::optional<Out> Output = std::nullopt;
  int StatusCode = 0;
};

template <class In, class Out>
class Executor {
 public:
  explicit Executor(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

  // `input` null or empty (json::IsEmpty) sends no body.
  Result<ExecuteReply<Out>> Execute(const Context& ctx, std::string_view method, std::string_view endpoint,
                                    const In* input) {
    std::optional<std::string> body;
    if constexpr (!std::is_same_v<In, std::nullptr_t>) {
      if (input != nullptr && !json::IsEmpty(*input)) {
        auto text = CS_TRY_WRAP(json::Marshal(*input), "Marshal failed");
        body = std::move(text);
      }
    }
    auto reply = CS_TRY_WRAPF(connection_->Execute(ctx, method, endpoint, std::move(body)), "Execute {} failed",
                              TypeName(typeid(*connection_)));
    ExecuteReply<Out> out{.StatusCode = reply.StatusCode};
    if (!reply.Body) return out;
    auto text = CS_TRY_WRAP(nctx::ReadAll(*nctx::WithRequestReadBytes(ctx, reply.Body)), "json Decode failed");
    Out decoded{};
    CS_CHECK_WRAP(json::Unmarshal(text, decoded), "json Decode failed");
    out.Output = std::move(decoded);
    return out;
  }

  Result<ExecuteReply<Out>> ExecuteGet(const Context& ctx, std::string_view endpoint) {
    return Execute(ctx, "GET", endpoint, nullptr);
  }

 private:
  std::shared_ptr<Connection> connection_;
};

template <class In, class Out>
std::shared_ptr<Executor<In, Out>> NewExecutor(std::shared_ptr<Connection> connection) {
  return std::make_shared<Executor<In, Out>>(std::move(connection));
}

}  // namespace corvanesync::agency::conn
