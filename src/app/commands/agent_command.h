// `run-agent`, the migration agent: its flags and their checks, and its run
// sequence. It logs in to the platform, keeps the tunnel from the
// platform's forwarder endpoint to the master's port open, waits up to 30
// minutes for the tunnel, then runs the embedded sync master's and sync
// worker's services in one error group until a signal or the first
// failure.
//
// Its master and worker serve plain HTTP on 127.0.0.1 unless --server.host
// names another address, which is kept with a warning. The tunnel hands
// each of its streams to the master's server inside the process; only
// those pass the routes that take a client certificate without one. A
// caller on the listeners needs the master secret (JWT), a cluster
// administrator's login or, on the routes that take one, a token the
// master issued.
//
// Exit codes: 0 after a signal once the services run (the tunnel closed,
// the PID file removed); 1 after a fatal message (a failed check, login or
// tunnel wait, a signal before the services run, a failing service).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/command.h"
#include "app/commands/agent_master.h"
#include "app/commands/agent_worker.h"
#include "app/commands/migration_command.h"
#include "app/commands/run_command.h"
#include "http/client/transport.h"

namespace corvanesync::cmd {

// Whether `host` names this machine's loopback interface only: "localhost",
// an IPv4 address in 127.0.0.0/8 or "::1" (bracketed or not).
bool isLoopbackHost(std::string_view host);

// What the agent and `start` say about a listen host that is no loopback
// address, given as `flag`.
std::string nonLoopbackListenWarning(std::string_view flag, std::string_view host);

// "http://host:port", an IPv6 host in square brackets so that the URL
// can be dialled.
std::string selfEndpoint(std::string_view host, int port);

// The host under which the agent's services are reached when they listen on
// `listenHost`: the loopback address of its family for an address that
// stands for every interface ("0.0.0.0", "::", "[::]" or empty), which no
// peer can dial; the listen host itself otherwise. The peers are the
// agent's own master and worker, and the platform's calls, which the
// tunnel hands over inside the process whatever the URL's host.
std::string advertisedHost(std::string_view listenHost);

// The options of the transport the tunnel dials with: the platform's roots
// (RootCertificates of `extraCAFile`) for the forwarder and for an https
// proxy on the way, which the operator's CA file may vouch for as well.
// Error: RootCertificates'.
Result<http::TransportOptions> tunnelTransportOptions(const std::string& extraCAFile);

class runMigrationAgentCommand : public baseRunCommand, public corvaneGraphCommand {
 public:
  using baseRunCommand::baseRunCommand;

  // The frame's and the services' flags, the platform flags, then the
  // agent's own. The command's run hook must be set.
  void bindCommandFlags(cli::Command& cmd);
  // Without any master secret, draws a random one: 20 letters and digits
  // from the secure random source, held only in this process.
  void ensureMasterJWTSecret();
  // The checks, in order; a failure ends the process with a fatal
  // message. Warns about a --server.host that is not loopback.
  void MustVerifyRunFlags();
  // The run sequence; returns after a normal stop.
  void RunMigrationAgent(const cli::Args& args);

  // The embedded services' settings, as the agent fills them.
  runMasterCommand masterSettings() const;
  runWorkerCommand workerSettings() const;

  std::string serverHost;
  int masterPort = 0;
  int workerPort = 0;
  std::string clientCAFile;
  std::string forwarderEndpoint;
  int maxInitialSyncTasks = 0;
  std::string channelPrefix;
  std::string clusterJWTSecret;
  std::string clusterJWTSecretFile;
  std::string clusterCACertFile;
  std::vector<std::string> clusterEndpoints;
  bool excludeRootUser = false;
};

}  // namespace corvanesync::cmd
