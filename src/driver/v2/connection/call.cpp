/*
 * Builds a request, lets a list of modifiers change it and sends it over a connection. The
 * functions named after HTTP methods all end in CallWithChecks; those with a body first go through
 * CallWithBody, which turns the body into one more modifier. Modifiers run in list order: the
 * caller's, then the body, then the driver header.
 */
#include "driver/v2/connection/call.h"

namespace corvanesync::connection {

// The closure owns its key and value, so the modifier may outlive the strings it was made from.
// The other modifiers here do the same.
RequestModifier WithQuery(std::string key, std::string value) {
  return [key = std::move(key), value = std::move(value)](Request& r) {
    r.AddQuery(key, value);
    return Ok();
  };
}

RequestModifier WithFragment(std::string fragment) {
  return [fragment = std::move(fragment)](Request& r) {
    r.SetFragment(fragment);
    return Ok();
  };
}

RequestModifier WithTransactionID(std::string id) {
  return [id = std::move(id)](Request& r) {
    r.AddHeader("x-corvane-trx-id", id);
    return Ok();
  };
}

// The context carries no driver settings yet; it is taken so that settings
// read from it apply to every call alike.
RequestModifier applyGlobalSettings(const Context&) {
  return [](Request& r) {
    r.AddHeader(std::string(kDriverHeader), std::string(kDriverIdentification));
    return Ok();
  };
}

Result<Response> CallWithChecks(const Context& ctx, Connection& conn, std::string_view method, std::string_view url,
                                const Output& output, const std::vector<int>& allowed, Modifiers modifiers) {
  // The url is passed as a single part, so callers join its segments beforehand, for instance with
  // NewUrl.
  Result<Request> request = conn.NewRequest(method, {std::string(url)});
  if (!request) return Fail(request.error());
  // Added last, so the driver header is set after the caller's modifiers have run and replaces a
  // value they gave it.
  modifiers.push_back(applyGlobalSettings(ctx));
  for (const RequestModifier& modify : modifiers) {
    // The first modifier to fail ends the call: later ones do not run and nothing is sent.
    if (Status st = modify(*request); !st) return Fail(st.error());
  }
  return conn.Do(ctx, *request, output, allowed);
}

namespace {

Result<Response> CallWithBody(const Context& ctx, Connection& conn, std::string_view method, std::string_view url,
                              const Output& output, std::optional<Value> body, Modifiers modifiers) {
  // The body is moved into the closure, and an absent one is handed to SetBody as well, so one
  // path serves both cases.
  modifiers.push_back([body = std::move(body)](Request& r) {
    r.SetBody(body);
    return Ok();
  });
  // The empty list allows every status. A 404, for example, comes back as a response, so the
  // caller must look at its code; this holds for all the wrappers below.
  return CallWithChecks(ctx, conn, method, url, output, {}, std::move(modifiers));
}

}  // namespace

Result<Response> CallGet(const Context& ctx, Connection& conn, std::string_view url, const Output& output,
                         Modifiers modifiers) {
  return CallWithChecks(ctx, conn, "GET", url, output, {}, std::move(modifiers));
}

Result<Response> CallHead(const Context& ctx, Connection& conn, std::string_view url, const Output& output,
                          Modifiers modifiers) {
  return CallWithChecks(ctx, conn, "HEAD", url, output, {}, std::move(modifiers));
}

Result<Response> CallDelete(const Context& ctx, Connection& conn, std::string_view url, const Output& output,
                            Modifiers modifiers) {
  return CallWithChecks(ctx, conn, "DELETE", url, output, {}, std::move(modifiers));
}

// The body is optional; pass nullopt to post without one.
Result<Response> CallPost(const Context& ctx, Connection& conn, std::string_view url, const Output& output,
                          std::optional<Value> body, Modifiers modifiers) {
  return CallWithBody(ctx, conn, "POST", url, output, std::move(body), std::move(modifiers));
}

Result<Response> CallPut(const Context& ctx, Connection& conn, std::string_view url, const Output& output,
                         std::optional<Value> body, Modifiers modifiers) {
  return CallWithBody(ctx, conn, "PUT", url, output, std::move(body), std::move(modifiers));
}

Result<Response> CallPatch(const Context& ctx, Connection& conn, std::string_view url, const Output& output,
                           std::optional<Value> body, Modifiers modifiers) {
  return CallWithBody(ctx, conn, "PATCH", url, output, std::move(body), std::move(modifiers));
}

std::string NewUrl(const std::vector<std::string>& parts) { return JoinPath(parts); }

}  // namespace corvanesync::connection
