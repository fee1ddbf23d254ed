/*
 * Finds the handler for a method and an escaped path. Handle splits a pattern into segments and
 * files the route under its method; Lookup tries each route of that method and keeps the most
 * specific match. Head and Serve share this lookup, so both settle on the same route. Without a
 * match, Serve tries an OPTIONS answer, a redirect to a near spelling, a 405 and at last the
 * not-found handler. Nothing here locks, so routes have to be registered before requests are
 * served on other threads.
 */
#include "http/server/router.h"

#include <algorithm>
#include <map>
#include <optional>

#include "base/utils/strings.h"
#include "http/client/percent.h"

namespace corvanesync::httpserver {

namespace {

// The order of the values is the ranking that Specificity compares, so a new kind must be placed
// by how specific it is.
enum class SegKind { kStatic, kParam, kCatchAll };

struct Segment {
  SegKind kind = SegKind::kStatic;
  std::string text{};  // literal text, or the parameter's name
};

struct Route {
  std::string pattern;
  std::vector<Segment> segments;
  Handler handler;
  HeadHandler head;
};

struct Match {
  // Points into the route list of Impl, so it holds only until another route is added for that
  // method.
  const Route* route = nullptr;
  Params params{};
  std::string canonical{};  // the escaped path as the route spells it
};

// Segment kinds in order; lower compares as more specific.
std::vector<int> Specificity(const Route& r) {
  std::vector<int> out;
  for (const auto& s : r.segments) out.push_back(static_cast<int>(s.kind));
  return out;
}

// Matches the escaped path: segments are split on the "/" that was sent,
// and each one is decoded once, so "%2F" and "%20" stay inside a value.
bool MatchRoute(const Route& r, std::string_view path, bool fold, Match& m) {
  // Skips the leading "/"; from here on pos is the start of a segment. In "/a/b" it is 1 and then
  // 3.
  size_t pos = 1;
  for (size_t i = 0; i < r.segments.size(); ++i) {
    const Segment& seg = r.segments[i];
    bool last = i + 1 == r.segments.size();
    if (seg.kind == SegKind::kCatchAll) {
      std::string_view rest = path.substr(pos - 1);
      auto value = http::PercentDecode(rest);
      if (!value) return false;
      m.params.Add(seg.text, std::move(*value));
      m.canonical += rest;
      return true;
    }
    if (pos > path.size()) return false;
    size_t end = path.find('/', pos);
    std::string_view part = path.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    auto value = http::PercentDecode(part);
    if (!value) return false;
    if (seg.kind == SegKind::kStatic) {
      if (!(fold ? utils::EqualFold(*value, seg.text) : *value == seg.text)) return false;
      m.canonical += '/';
      // Static text takes the route's spelling, while a parameter stays escaped as sent, so the
      // result can serve as a redirect target.
      m.canonical += seg.text;
    } else {
      // A parameter needs at least one character: "/user/" does not match "/user/:id".
      if (part.empty()) return false;
      m.params.Add(seg.text, std::move(*value));
      m.canonical += '/';
      m.canonical += part;
    }
    // The path must end where the pattern does, so "/a/b/" does not match "/a/b".
    if (last) return end == std::string_view::npos;
    if (end == std::string_view::npos) return false;
    pos = end + 1;
  }
  return false;
}

void WriteText(ResponseWriter& w, int status, std::string_view text) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  // A failed write means the client has gone: no one is left to tell.
  (void)w.Write(text);
}

void NotFound(const Context&, const Request&, ResponseWriter& w, const Params&) {
  WriteText(w, 404, "404 page not found\n");
}

std::string ToggleTrailingSlash(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') return std::string(path.substr(0, path.size() - 1));
  std::string out(path);
  out += '/';
  return out;
}

}  // namespace

struct Router::Impl {
  std::map<std::string, std::vector<Route>> routes;  // by method, sorted for "Allow"
  Handler not_found = NotFound;

  std::optional<Match> Lookup(std::string_view method, std::string_view path, bool fold) const {
    auto it = routes.find(std::string(method));
    if (it == routes.end()) return std::nullopt;
    std::optional<Match> best;
    std::vector<int> best_rank;
    for (const Route& r : it->second) {
      // A fresh match for each route, because a failed attempt may already have added parameters.
      Match m{.route = &r};
      if (!MatchRoute(r, path, fold, m)) continue;
      auto rank = Specificity(r);
      // Ranks compare from the left: for "/a/new", the route "/a/new" ranks {0, 0} and beats
      // "/a/:id" with {0, 1}. On a tie the route registered first stays.
      if (!best || rank < best_rank) {
        best = std::move(m);
        best_rank = std::move(rank);
      }
    }
    return best;
  }

  std::string Allowed(std::string_view path, std::string_view except) const {
    std::string allow;
    for (const auto& [method, _] : routes) {
      // OPTIONS is left out here and added once at the end, and only if another method matches:
      // "GET, POST, OPTIONS".
      if (method == except || method == "OPTIONS" || !Lookup(method, path, false)) continue;
      if (!allow.empty()) allow += ", ";
      allow += method;
    }
    if (!allow.empty()) allow += ", OPTIONS";
    return allow;
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Status Router::Handle(std::string_view method, std::string_view pattern, Handler handler, HeadHandler head) {
  if (pattern.empty() || pattern.front() != '/') {
    return Fail(errors::Newf("path must begin with '/' in path '{}'", pattern));
  }
  Route route{.pattern = std::string(pattern), .segments = {}, .handler = std::move(handler), .head = std::move(head)};
  // Splits just as MatchRoute does, so segments line up. The pattern "/a/" yields "a" and an empty
  // static segment, which is what makes its trailing slash count.
  size_t pos = 1;
  for (;;) {
    size_t end = pattern.find('/', pos);
    std::string_view part = pattern.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    Segment seg;
    if (!part.empty() && (part.front() == ':' || part.front() == '*')) {
      seg.kind = part.front() == ':' ? SegKind::kParam : SegKind::kCatchAll;
      seg.text = std::string(part.substr(1));
      if (seg.text.empty())
        return Fail(errors::Newf("wildcards must be named with a non-empty name in path '{}'", pattern));
      if (seg.kind == SegKind::kCatchAll && end != std::string_view::npos) {
        return Fail(errors::Newf("catch-all routes are only allowed at the end of the path in path '{}'", pattern));
      }
    } else {
      seg.text = std::string(part);
    }
    route.segments.push_back(std::move(seg));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  auto& list = impl_->routes[std::string(method)];
  for (const Route& r : list) {
    // Only the same spelling is a duplicate: "/a/:x" and "/a/:y" can both be registered, and the
    // earlier one wins the tie.
    if (r.pattern == pattern) return Fail(errors::Newf("a handle is already registered for {} '{}'", method, pattern));
  }
  list.push_back(std::move(route));
  return Ok();
}

void Router::SetNotFound(Handler handler) { impl_->not_found = std::move(handler); }

HeadVerdict Router::Head(const Context& ctx, const Request& head, ResponseWriter& w) const {
  std::string_view path = head.raw_path.empty() ? std::string_view("/") : std::string_view(head.raw_path);
  if (auto m = impl_->Lookup(head.method, path, false)) {
    if (!m->route->head) return {.admitted = ctx};
    return m->route->head(ctx, head, w, m->params);
  }
  // The same lookup has just failed, so Serve runs no route's handler here; it redirects or
  // refuses before the body is read. The empty verdict then ends the request.
  Serve(ctx, head, w);
  return {};
}

void Router::Serve(const Context& ctx, const Request& req, ResponseWriter& w) const {
  std::string_view path = req.raw_path.empty() ? std::string_view("/") : std::string_view(req.raw_path);
  const std::string& method = req.method;
  if (auto m = impl_->Lookup(method, path, false)) {
    m->route->handler(ctx, req, w, m->params);
    return;
  }
  if (method == "OPTIONS") {
    // A registered OPTIONS route has been served above. When no other method matches the path
    // either, the request ends at the not-found handler without a redirect being tried.
    if (std::string allow = impl_->Allowed(path, method); !allow.empty()) {
      w.header().Set("Allow", allow);
      w.WriteHeader(200);
      return;
    }
  } else if (method != "CONNECT" && path != "/") {
    std::optional<std::string> target;
    // The smallest change comes first: only the trailing slash differs, and case still counts.
    if (std::string alt = ToggleTrailingSlash(path); impl_->Lookup(method, alt, false)) {
      target = alt;
    } else {
      std::string cleaned = CleanPath(path);
      for (const std::string& cand : {cleaned, ToggleTrailingSlash(cleaned)}) {
        // Now case is ignored too. With the route "/users/:id", "/Users//42/" is cleaned to
        // "/Users/42/", matches once the slash is dropped, and redirects to "/users/42".
        if (auto m = impl_->Lookup(method, cand, true)) {
          target = m->canonical;
          break;
        }
      }
    }
    if (target) {
      std::string location = *target;
      if (!req.raw_query.empty()) location += "?" + req.raw_query;
      w.header().Set("Location", location);
      if (method == "GET") {
        w.header().Set("Content-Type", "text/html; charset=utf-8");
        w.WriteHeader(301);
        // A failed write means the client has gone: no one is left to tell.
        (void)w.Write(fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", location));
      } else {
        // 307 makes the client repeat the same method and body; after a 301 it may switch to GET.
        w.WriteHeader(307);
      }
      return;
    }
  }
  if (std::string allow = impl_->Allowed(path, method); !allow.empty()) {
    // Set before WriteText, which fixes the status and starts the answer.
    w.header().Set("Allow", allow);
    WriteText(w, 405, "Method Not Allowed\n");
    return;
  }
  impl_->not_found(ctx, req, w, Params{});
}

ServeFunc Router::AsServeFunc() const {
  // Holds the router's address, so the router must be neither moved nor destroyed while the
  // function is in use.
  return [this](const Context& ctx, const Request& req, ResponseWriter& w) { Serve(ctx, req, w); };
}

HeadFunc Router::AsHeadFunc() const {
  return [this](const Context& ctx, const Request& head, ResponseWriter& w) { return Head(ctx, head, w); };
}

// Works on the text as given, without decoding escapes. "/a/./b//../c" becomes "/a/c", and a ".."
// above the root is dropped: "/../a" becomes "/a".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // The bound includes the size, where one last empty part is read and ignored.
  while (pos <= p.size()) {
    size_t end = p.find('/', pos);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(pos, end - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = end + 1;
  }
  std::string out;
  for (auto part : parts) {
    out += "/";
    out += part;
  }
  if (out.empty()) return "/";
  // A trailing slash (also one implied by a final "." or "..") is kept.
  std::string_view tail = p.substr(p.find_last_of('/') + 1);
  // "/a/b/.." becomes "/a/", since the last part named a directory. A result of just "/" has
  // returned above and gets no second slash.
  if (p.back() == '/' || tail == "." || tail == "..") out += "/";
  return out;
}

}  // namespace corvanesync::httpserver
