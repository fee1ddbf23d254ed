// fakecluster: serves a simulated database cluster on loopback until
// interrupted (SIGINT or SIGTERM).
//
//   fakecluster [--coordinators N] [--agents N] [--dbservers N] [--host 127.0.0.1]
//               [--coordinator-port P]... [--agent-port P]...
//               [--jwt-secret-file FILE] [--tls-cert FILE --tls-key FILE]
//               [--config FILE] [--ports-file FILE]
//
// Once every endpoint listens, one line of JSON describing them goes to
// standard output (and to --ports-file, written whole under a temporary
// name and renamed, so a reader never sees half of it):
//   {"coordinators":[{"name":"coordinator-0","url":"http://127.0.0.1:4021",
//     "endpoint":"tcp://127.0.0.1:4021","port":4021,"id":"CRDN-..."},...],
//    "agents":[...],"dbservers":[...],"leader":0,
//    "control":"http://127.0.0.1:4030"}
//
// "control" serves the fault triggers a test script uses while the cluster
// runs: restarting a server in place, refusing and clearing its
// connections, moving the agency's leader, making the write-ahead logs drop
// their entries (see fakecluster/control.h):
//   curl -X POST "$control/restart/coordinator-0"
//
// --config names a JSON file with any of the keys "coordinators", "agents",
// "dbservers", "host", "coordinatorPorts", "agentPorts", "jwtSecretFile",
// "tlsCertFile", "tlsKeyFile", "users"
// ([{"user","passwd","active","grants":{db:grant}}]);
// flags given on the command line win. The JWT secret is read from a file
// so that it never shows in a process list; without one a random secret is
// used (and only superuser-free logins work).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "base/os/signals.h"
#include "fakecluster/control.h"
#include "fakecluster/fakecluster.h"

namespace fc = corvanesync::fakecluster;
using corvanesync::Result;
using corvanesync::Status;

namespace {

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return corvanesync::Fail(corvanesync::errors::Newf("cannot read {}", path));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string TrimLine(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

Status WriteAtomically(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text << "\n";
    if (!out.flush()) return corvanesync::Fail(corvanesync::errors::Newf("cannot write {}", tmp));
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return corvanesync::Fail(corvanesync::errors::Newf("cannot rename {}: {}", tmp, ec.message()));
  return corvanesync::Ok();
}

struct Flags {
  std::string config;
  std::optional<int> coordinators, agents, dbservers;
  std::optional<std::string> host;
  std::vector<int> coordinator_ports, agent_ports;
  std::optional<std::string> jwt_secret_file, tls_cert, tls_key;
  std::string ports_file;
};

// Applies the config file, then the flags, to the options.
Status Configure(const Flags& f, fc::ClusterOptions& o) {
  std::optional<std::string> secret_file = f.jwt_secret_file, cert = f.tls_cert, key = f.tls_key;
  if (!f.config.empty()) {
    std::string text = CS_TRY(ReadFile(f.config));
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object()) return corvanesync::Fail(corvanesync::errors::Newf("{}: not a JSON object", f.config));
    try {
      if (doc.contains("coordinators")) o.coordinators = doc["coordinators"].get<int>();
      if (doc.contains("agents")) o.agents = doc["agents"].get<int>();
      if (doc.contains("dbservers")) o.dbservers = doc["dbservers"].get<int>();
      if (doc.contains("host")) o.host = doc["host"].get<std::string>();
      if (doc.contains("coordinatorPorts")) o.coordinator_ports = doc["coordinatorPorts"].get<std::vector<int>>();
      if (doc.contains("agentPorts")) o.agent_ports = doc["agentPorts"].get<std::vector<int>>();
      if (!secret_file && doc.contains("jwtSecretFile")) secret_file = doc["jwtSecretFile"].get<std::string>();
      if (!cert && doc.contains("tlsCertFile")) cert = doc["tlsCertFile"].get<std::string>();
      if (!key && doc.contains("tlsKeyFile")) key = doc["tlsKeyFile"].get<std::string>();
      if (doc.contains("users")) {
        o.users.clear();
        for (const auto& u : doc["users"]) {
          o.users.push_back(fc::UserSpec{.name = u.at("user").get<std::string>(),
                                         .password = u.value("passwd", ""),
                                         .active = u.value("active", true),
                                         .grants = u.value("grants", std::map<std::string, std::string>{})});
        }
      }
    } catch (const nlohmann::json::exception& e) {
      return corvanesync::Fail(corvanesync::errors::Newf("{}: {}", f.config, e.what()));
    }
  }
  if (f.coordinators) o.coordinators = *f.coordinators;
  if (f.agents) o.agents = *f.agents;
  if (f.dbservers) o.dbservers = *f.dbservers;
  if (f.host) o.host = *f.host;
  if (!f.coordinator_ports.empty()) o.coordinator_ports = f.coordinator_ports;
  if (!f.agent_ports.empty()) o.agent_ports = f.agent_ports;
  if (secret_file) o.jwt_secret = TrimLine(CS_TRY(ReadFile(*secret_file)));
  if (cert.has_value() != key.has_value()) {
    return corvanesync::Fail(corvanesync::errors::New("TLS needs both a certificate and a key file"));
  }
  if (cert) {
    o.tls = corvanesync::certificates::TLSServerConfig{.certificate_pem = CS_TRY(ReadFile(*cert)),
                                                       .key_pem = CS_TRY(ReadFile(*key))};
  }
  return corvanesync::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Serves a simulated database cluster on loopback until interrupted."};
  Flags f;
  app.add_option("--config", f.config, "JSON file with the cluster's settings");
  app.add_option("--coordinators", f.coordinators, "number of coordinators (default 3)");
  app.add_option("--agents", f.agents, "number of agents (default 3)");
  app.add_option("--dbservers", f.dbservers, "number of DB servers (default 0)");
  app.add_option("--host", f.host, "loopback address to listen on (default 127.0.0.1)");
  app.add_option("--coordinator-port", f.coordinator_ports, "port of each coordinator, in order (0 picks one)");
  app.add_option("--agent-port", f.agent_ports, "port of each agent, in order (0 picks one)");
  app.add_option("--jwt-secret-file", f.jwt_secret_file, "file holding the cluster's JWT secret");
  app.add_option("--tls-cert", f.tls_cert, "PEM certificate chain: serve TLS");
  app.add_option("--tls-key", f.tls_key, "PEM key of the certificate");
  app.add_option("--ports-file", f.ports_file, "where to write the bound ports as JSON");
  CLI11_PARSE(app, argc, argv);

  fc::ClusterOptions options;
  if (auto st = Configure(f, options); !st) {
    std::cerr << "fakecluster: " << st.error().Message() << "\n";
    return 2;
  }
  if (options.host != "127.0.0.1" && options.host != "::1" && options.host != "localhost") {
    std::cerr << "fakecluster: only loopback addresses are served\n";
    return 2;
  }

  corvanesync::ScopedContext root(corvanesync::WithCancel(corvanesync::Background()));
  auto watcher = corvanesync::os::CancelOnSignal(root.cancel());
  if (!watcher) {
    std::cerr << "fakecluster: " << watcher.error().Message() << "\n";
    return 1;
  }
  const std::string host = options.host;
  auto cluster = fc::Cluster::Start(std::move(options));
  if (!cluster) {
    std::cerr << "fakecluster: " << cluster.error().Message() << "\n";
    return 1;
  }
  auto control = fc::Control::Start(**cluster, host);
  if (!control) {
    std::cerr << "fakecluster: " << control.error().Message() << "\n";
    return 1;
  }
  auto described = nlohmann::json::parse((*cluster)->DescribeJson());
  described["control"] = (*control)->url();
  const std::string description = described.dump();
  if (!f.ports_file.empty()) {
    if (auto st = WriteAtomically(f.ports_file, description); !st) {
      std::cerr << "fakecluster: " << st.error().Message() << "\n";
      return 1;
    }
  }
  std::cout << description << std::endl;

  corvanesync::WaitAny({root.ctx().Done()});
  control->reset();
  (*cluster)->Stop();
  if (!f.ports_file.empty()) std::filesystem::remove(f.ports_file);
  return 0;
}
