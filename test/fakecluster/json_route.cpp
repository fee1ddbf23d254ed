/*
 * Wraps a database handler with the access check before it and the writing of its answer or error
 * after it.
 */
#include "fakecluster/json_route.h"

#include "fakecluster/access.h"

namespace corvanesync::fakecluster {

httpserver::Handler DatabaseRoute(State& state, DatabaseHandler handle) {
  return [&state, handle = std::move(handle)](const Context& ctx, const httpserver::Request& req,
                                              httpserver::ResponseWriter& w, const httpserver::Params& p) {
    const std::string& db = RequestDatabase(ctx);
    if (!CanUse(state, ctx, db)) return WriteError(w, Forbidden());
    ApiResult<nlohmann::json> answer = handle(ctx, db, req, p);
    if (!answer) return WriteError(w, answer.error());
    // The status comes from the object itself: one made by WithEnvelope with code 201 is sent as
    // 201.
    WriteRecord(w, answer->value("code", 200), *answer);
  };
}

nlohmann::json WithEnvelope(nlohmann::json body, int code) {
  body["error"] = false;
  body["code"] = code;
  return body;
}

}  // namespace corvanesync::fakecluster
