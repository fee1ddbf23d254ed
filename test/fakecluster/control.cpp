/*
 * Serves HTTP routes that act directly on a Cluster living in the same process. Start registers
 * the routes, binds a listener to them, records its URL and only then starts the thread that
 * serves; the destructor cancels that thread's context and waits for it. The handlers keep a
 * reference to the cluster and write their own answer: 204 without a body on success, otherwise an
 * error with a message.
 */
#include "fakecluster/control.h"

#include <charconv>

#include <fmt/format.h>

#include "base/runtime/thread.h"
#include "fakecluster/reply.h"

namespace corvanesync::fakecluster {
namespace {

using httpserver::Params;
using httpserver::Request;
using httpserver::ResponseWriter;

// A route that acts on the server its path names.
httpserver::Handler OnServer(Cluster& cluster, Status (*act)(Endpoint&)) {
  // The action is a plain function pointer, so a route can pass only a lambda without captures;
  // whatever it needs must come from the Endpoint.
  return [&cluster, act](const Context&, const Request&, ResponseWriter& w, const Params& params) {
    const std::string name = params.Get("server");
    Endpoint* server = cluster.Find(name);
    if (server == nullptr) return WriteError(w, 404, kErrHttpNotFound, fmt::format("no server '{}'", name));
    if (auto st = act(*server); !st) return WriteError(w, 500, 0, st.error().Message());
    w.WriteHeader(204);
  };
}

Status Install(Cluster& cluster, httpserver::Router& router) {
  CS_CHECK(router.Handle("POST", "/restart/:server", OnServer(cluster, [](Endpoint& e) { return e.Restart(); })));
  // The lambda returns Ok whatever the injection does, so this route does not reach the 500 branch
  // of OnServer.
  CS_CHECK(router.Handle("POST", "/refuse/:server", OnServer(cluster, [](Endpoint& e) {
                           e.InjectFault(Fault::Refuse());
                           return Ok();
                         })));
  CS_CHECK(router.Handle("POST", "/clear/:server", OnServer(cluster, [](Endpoint& e) { return e.ClearFaults(); })));
  CS_CHECK(router.Handle("POST", "/leader/:index",
                         [&cluster](const Context&, const Request&, ResponseWriter& w, const Params& params) {
                           const std::string text = params.Get("index");
                           int index = -1;
                           const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
                           // The whole text must be a number: "1x" parses as 1 but stops before
                           // the x, so the end check refuses it. "-1" parses and fails the range
                           // check, as "3" does with three agents.
                           if (ec != std::errc() || end != text.data() + text.size() || index < 0 ||
                               static_cast<size_t>(index) >= cluster.agents().size()) {
                             return WriteError(w, 400, kErrHttpBadParameter, fmt::format("no agent '{}'", text));
                           }
                           cluster.SetAgencyLeader(index);
                           w.WriteHeader(204);
                         }));
  CS_CHECK(
      router.Handle("POST", "/wal/drop", [&cluster](const Context&, const Request&, ResponseWriter& w, const Params&) {
        for (const std::string& id : cluster.documents().DBServers()) cluster.documents().Log(id).DropAllButNewest();
        w.WriteHeader(204);
      }));
  return Ok();
}

}  // namespace

Result<std::unique_ptr<Control>> Control::Start(Cluster& cluster, const std::string& host) {
  std::unique_ptr<Control> control(new Control());
  CS_CHECK(Install(cluster, control->router_));
  const bool v6 = host.find(':') != std::string::npos;
  const std::string address = fmt::format("{}{}{}", v6 ? "[" : "", host, v6 ? "]" : "");
  // Port 0 lets the system pick a free port, so the URL can be built only after listening, from
  // the port the server reports.
  control->server_ = CS_TRY_WRAP(
      httpserver::Server::Listen({.address = address + ":0"}, control->router_.AsServeFunc()), "control cannot listen");
  control->url_ = fmt::format("http://{}:{}", address, control->server_->Port());
  // Serve fails only when called twice, which this owner never does.
  control->thread_ =
      CS_TRY_WRAP(StartThread([s = control->server_.get(), ctx = control->serve_ctx_.ctx()] { (void)s->Serve(ctx); }),
                  "control cannot serve");
  return control;
}

Control::~Control() {
  // The cancel must come before the join, which would otherwise wait for a Serve that nobody told
  // to end. The thread is not joinable when Start failed before creating it.
  serve_ctx_.cancel()();
  if (thread_.joinable()) thread_.join();
}

}  // namespace corvanesync::fakecluster
