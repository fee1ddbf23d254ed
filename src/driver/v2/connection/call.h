// The one road of nearly every operation: build a request for a method and
// a path, let the modifiers add headers, query values, a fragment and a
// body (strictly in list order, so a later one overwrites an earlier one),
// add the driver's identification header last, then `Do` with the output.
// No wrapping of its own: request-building, modifier and `Do` errors reach
// the caller unchanged. Blocking as `Connection::Do`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/v2/connection/connection.h"

namespace corvanesync::connection {

using Modifiers = std::vector<RequestModifier>;

// The driver's identification, sent as "x-corvane-driver".
inline constexpr std::string_view kDriverHeader = "x-corvane-driver";
inline constexpr std::string_view kDriverIdentification = "corvanedb-driver/1.6.0";

template <class T>
RequestModifier WithBody(T value) {
  return [body = Value::Of(std::move(value))](Request& r) {
    r.SetBody(std::optional<Value>(body));
    return Ok();
  };
}
RequestModifier WithQuery(std::string key, std::string value);
RequestModifier WithFragment(std::string fragment);
RequestModifier WithTransactionID(std::string id);
// The global settings: the identification header.
RequestModifier applyGlobalSettings(const Context& ctx);

// `url` is one relative path, already joined; the output may be absent.
// The first failing modifier stops the call before anything is sent.
Result<Response> CallWithChecks(const Context& ctx, Connection& conn, std::string_view method, std::string_view url,
                                const Output& output, const std::vector<int>& allowed, Modifiers modifiers);

// No allowed codes: the caller judges the status from the reply.
Result<Response> CallGet(const Context& ctx, Connection& conn, std::string_view url, const Output& output,
                         Modifiers modifiers = {});
Result<Response> CallHead(const Context& ctx, Connection& conn, std::string_view url, const Output& output,
                          Modifiers modifiers = {});
Result<Response> CallDelete(const Context& ctx, Connection& conn, std::string_view url, const Output& output,
                            Modifiers modifiers = {});
// The body goes after the caller's modifiers, so it wins over a body one of
// them set; an absent body leaves such a body in place.
Result<Response> CallPost(const Context& ctx, Connection& conn, std::string_view url, const Output& output,
                          std::optional<Value> body, Modifiers modifiers = {});
Result<Response> CallPut(const Context& ctx, Connection& conn, std::string_view url, const Output& output,
                         std::optional<Value> body, Modifiers modifiers = {});
Result<Response> CallPatch(const Context& ctx, Connection& conn, std::string_view url, const Output& output,
                           std::optional<Value> body, Modifiers modifiers = {});

// The parts joined into one relative path (JoinPath).
std::string NewUrl(const std::vector<std::string>& parts);

}  // namespace corvanesync::connection
