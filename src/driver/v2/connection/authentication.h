// Credentials for the version-2 connection: a fixed header (`NewHeaderAuth`,
// the database JWT header) or HTTP basic authentication (`NewBasicAuth`),
// and the re-authentication wrapper: a `Connection` that, when the server
// answers 401, obtains a fresh authentication once and repeats the request.
//
// The wrapper's requests run in parallel; its lock is held only while it
// renews (never while a request is sent), so requests rejected at about the
// same time renew one after the other. A request the wrapped connection
// sends during a renewal goes out without credentials.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "driver/v2/connection/connection.h"

namespace corvanesync::connection {

// The header is set under exactly `key`, replacing any value a modifier
// set before. Never fails.
std::shared_ptr<const Authentication> NewHeaderAuth(std::string key, std::string value);
// "Authorization: Basic base64(user:password)".
std::shared_ptr<const Authentication> NewBasicAuth(std::string_view user, std::string_view password);

// Produces a fresh authentication; it gets the wrapped connection so that
// it could log in through it.
using AuthenticationGetter =
    std::function<Result<std::shared_ptr<const Authentication>>(const Context& ctx, Connection& conn)>;

// Wraps `conn` (which should already hold its first authentication).
// Every operation but Do, Stream and SetAuthentication passes through.
std::shared_ptr<Connection> NewAuthenticationWrapper(AuthenticationGetter getter, std::shared_ptr<Connection> conn);

}  // namespace corvanesync::connection
