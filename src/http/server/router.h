// A route table: method and path, with ":name" parameters matching one
// segment and one trailing "*name" matching the rest of the path (its
// leading "/" included). Routes match Request::raw_path, the path as sent;
// each value is decoded once, so an escaped "/" or space in a parameter
// reaches the handler intact and is never split or cleaned.
//
// What peers see when no route matches exactly, in this order:
// - OPTIONS of a known path: 200 with "Allow" and no body;
// - a path that matches after adding or removing a trailing slash, or
//   after cleaning ("." and "..", doubled slashes) and case-insensitive
//   matching: a redirect there, 301 for GET and 307 for other methods,
//   the query kept;
// - a path registered only for other methods: 405 "Method Not Allowed"
//   with "Allow";
// - otherwise the not-found handler (by default 404 "404 page not found").
// Static segments win over parameters, parameters over a catch-all.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "http/server/request.h"

namespace corvanesync::httpserver {

using Handler = std::function<void(const Context&, const Request&, ResponseWriter&, const Params&)>;
// A route's step on a request's head, before its body is read
// (ServerOptions::head): it admits the request or answers it.
using HeadHandler = std::function<HeadVerdict(const Context&, const Request& head, ResponseWriter&, const Params&)>;

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Fails when the method and pattern are already registered or the
  // pattern is malformed (not starting with "/", an empty parameter name,
  // a catch-all that is not last).
  Status Handle(std::string_view method, std::string_view pattern, Handler handler, HeadHandler head = nullptr);
  void SetNotFound(Handler handler);

  void Serve(const Context& ctx, const Request& req, ResponseWriter& w) const;
  // The head step: the matched route's head handler decides (a route
  // without one is admitted as it is); a request that no route matches
  // is answered at once, as Serve answers it, since no such answer needs
  // the body.
  HeadVerdict Head(const Context& ctx, const Request& head, ResponseWriter& w) const;
  // The router as the server's handler and head step; the router must
  // outlive them.
  ServeFunc AsServeFunc() const;
  HeadFunc AsHeadFunc() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The canonical form of a URL path: rooted, "." and ".." resolved, doubled
// slashes collapsed; a trailing slash is kept.
std::string CleanPath(std::string_view path);

}  // namespace corvanesync::httpserver
