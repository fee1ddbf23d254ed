// One simulated server of the cluster, of one role (roles.h), listening on
// its own loopback port, with its own faults and route table.
//
// Every request goes through the same steps: it is recorded in the journal;
// the first matching fault acts on it; the "/_db/<name>" prefix is taken
// off the path (the name becomes the request's database); it is
// authenticated unless its path starts with "/_open/"; the role's rules act
// (an agent that does not lead redirects agency requests to the leader with
// 307; a coordinator answers 404, errorNum 1228, for a database that does
// not exist); then the route table answers.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/os/unique_fd.h"
#include "fakecluster/faults.h"
#include "fakecluster/roles.h"
#include "http/server/router.h"
#include "http/server/server.h"

namespace corvanesync::fakecluster {

struct State;

class Endpoint {
 public:
  // Made by the cluster; not listening until Listen.
  Endpoint(State& state, Role role, int index);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  Role role() const { return role_; }
  int index() const { return index_; }
  // "<role name>-<i>": "coordinator-0", "agent-2", "dbserver-1".
  const std::string& name() const { return name_; }
  // The server's ID, "<role ID prefix>-..." ("CRDN-...", "AGNT-...").
  const std::string& server_id() const { return server_id_; }
  // "http://127.0.0.1:<port>" (https with TLS); the port stays the same
  // while the listener is closed by a fault.
  std::string url() const;
  // The endpoint as the cluster announces it: "tcp://..." or "ssl://...".
  std::string announced() const;
  int port() const { return port_.load(); }
  bool listening() const;

  // Fault::Refuse closes the listener at once; other faults act on the
  // requests that follow.
  void InjectFault(Fault fault);
  // Drops the faults, releases hanging requests and, after a refusal,
  // listens again on the same port.
  Status ClearFaults();
  size_t pending_faults() const { return faults_.Size(); }

  // Binds `port` (0 picks a free one) and serves on a thread of its own.
  // Fails when the port cannot be bound or the thread cannot start. From
  // the first Listen on, the port stays held for the endpoint even while no
  // listener is open (a refusal), so that no other socket takes it before
  // the endpoint listens on it again.
  Status Listen(int port);
  // Closes the listener and every connection at once.
  void StopListening();
  // Restarts the server in place: the listener and every connection close,
  // what it held only in memory is gone (State::ForgetMemoryOf), and the
  // same port listens again; the cluster's data stays. Injected faults
  // stay too. Fails as Listen does.
  Status Restart();

  httpserver::Router& router() { return router_; }

 private:
  void Serve(const Context& ctx, httpserver::Request& req, httpserver::ResponseWriter& w);
  // The request's fault; true when the fault answered it.
  bool ApplyFault(const Context& ctx, const httpserver::Request& req, httpserver::ResponseWriter& w);
  // Serve past the journal, the faults and the binary format's conversion.
  void route(const Context& ctx, httpserver::Request& req, httpserver::ResponseWriter& w);

  State& state_;
  const Role role_;
  const int index_;
  const std::string name_;
  const std::string server_id_;
  httpserver::Router router_;
  FaultList faults_;
  // Set by Listen under mu_, read without it by url() from any request,
  // another endpoint's too (an agency redirect, the cluster's listings).
  std::atomic<int> port_ = 0;

  mutable std::mutex mu_;  // guards the serving parts below
  std::unique_ptr<httpserver::Server> server_;
  // Bound to the port, never listening: connections are refused while
  // server_ is closed, and the listener binds beside it (address reuse).
  os::UniqueFd reserved_;
  std::optional<ScopedContext> serve_ctx_;
  std::jthread thread_;
};

// Values the endpoint puts into the context of every routed request.
struct Principal;
// The request's database ("_system" without prefix).
const std::string& RequestDatabase(const Context& ctx);
// Who sent the request.
const Principal& RequestPrincipal(const Context& ctx);

}  // namespace corvanesync::fakecluster
