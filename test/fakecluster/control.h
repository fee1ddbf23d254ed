// Fault triggers for a cluster that runs as its own process (the
// fakecluster program), served over HTTP on a loopback port of their own,
// so that a test script can act on the cluster while a client uses it:
//
//   curl -X POST http://127.0.0.1:<port>/restart/dbserver-0
//
//   POST /restart/<server>  restarts it in place (Endpoint::Restart)
//   POST /refuse/<server>   closes its listener: connections are refused
//   POST /clear/<server>    clears its faults; a refusing one listens again
//   POST /leader/<index>    makes that agent the agency's leader
//   POST /wal/drop          every DB server's write-ahead log drops all but
//                           its newest entry: readers behind it lose their
//                           place ("frompresent" false)
//
// <server> is a name as the cluster lists it ("coordinator-0",
// "dbserver-1"). Answers 204 once done; 404 for an unknown server or path,
// 400 for an index that names no agent, 500 when a listener cannot bind
// its port again. It asks for no credentials: it serves only loopback,
// beside a cluster that exists for tests.
//
// Thread-safety: requests are served on threads of the control's own; the
// cluster must outlive it.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/errors/error.h"
#include "base/runtime/context.h"
#include "fakecluster/fakecluster.h"
#include "http/server/router.h"
#include "http/server/server.h"

namespace corvanesync::fakecluster {

class Control {
 public:
  // Listens on a free port of `host` and serves until destroyed.
  static Result<std::unique_ptr<Control>> Start(Cluster& cluster, const std::string& host);
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // "http://<host>:<port>".
  std::string url() const { return url_; }

 private:
  Control() = default;

  httpserver::Router router_;
  std::unique_ptr<httpserver::Server> server_;
  std::string url_;
  ScopedContext serve_ctx_{WithCancel(Background())};
  std::jthread thread_;
};

}  // namespace corvanesync::fakecluster
