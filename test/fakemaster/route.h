// One route of the fake master that answers 401 "Invalid JWT" unless
// `authorized` accepts the request, and else runs `handle` (request,
// writer, parameters). A route the router refuses ends the test loudly.
#pragma once

#include <utility>

#include "http/server/router.h"
#include "syncapi/server/respond.h"

namespace corvanesync::fakemaster {

template <class Authorized, class Handle>
void AuthorizedRoute(httpserver::Router& router, const char* method, const char* path, Authorized authorized,
                     Handle handle) {
  router
      .Handle(method, path,
              [authorized = std::move(authorized), handle = std::move(handle)](
                  const Context&, const httpserver::Request& r, httpserver::ResponseWriter& w,
                  const httpserver::Params& p) {
                if (!authorized(r)) return server::writeError(w, 401, "Invalid JWT");
                handle(r, w, p);
              })
      .value();
}

}  // namespace corvanesync::fakemaster
