// Routes of one database's objects (views, analyzers, transactions,
// cursors) whose answers are free-form JSON objects: the handler gets the
// request's database, already checked to be usable by the caller, and
// answers an object (written with its own "code" as the status, 200 when
// it has none) or an error envelope.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "fakecluster/reply.h"
#include "http/server/router.h"

namespace corvanesync::fakecluster {

struct State;

using DatabaseHandler = std::function<ApiResult<nlohmann::json>(
    const Context& ctx, const std::string& db, const httpserver::Request& req, const httpserver::Params& params)>;

httpserver::Handler DatabaseRoute(State& state, DatabaseHandler handle);

// `body` with "error": false and "code" beside its own keys.
nlohmann::json WithEnvelope(nlohmann::json body, int code = 200);

}  // namespace corvanesync::fakecluster
