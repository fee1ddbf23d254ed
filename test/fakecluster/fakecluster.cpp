/*
 * Builds the state that a cluster's servers share, puts the servers on it and gives tests one
 * handle over both. Start runs in a fixed order: the options are checked, State is constructed,
 * AddServers creates the endpoints from the role table, a Cluster takes ownership, and only then
 * does each endpoint bind its port. Most other methods forward to a store inside State, so a
 * change made through one is seen by the servers that use the same store.
 */
#include "fakecluster/fakecluster.h"

#include <nlohmann/json.hpp>

#include "base/jwt/jwt.h"
#include "fakecluster/state.h"

namespace corvanesync::fakecluster {

// Members are initialized in the order State declares them, not the order written here. options
// has to be declared ahead of those that read it, since opts is already moved from by then.
State::State(ClusterOptions opts)
    : options(std::move(opts)),
      clock(options.clock ? *options.clock : RealClock()),
      started(std::chrono::steady_clock::now()),
      auth(clock, options.jwt_secret, options.token_ttl),
      admin(clock),
      users(options.users),
      journal(options.journal_capacity),
      agency(clock),
      transient(clock),
      batches(clock),
      agency_leader(options.agency_leader) {}

// Runs after construction because each Endpoint keeps a reference to this State. servers owns the
// endpoints; by_role holds plain pointers, which stay valid when servers grows because the objects
// themselves do not move. Indexes restart at 0 for each role.
void State::AddServers() {
  for (Role role : kRoles) {
    for (int i = 0; i < options.*Describe(role).count; ++i) {
      servers.push_back(std::make_unique<Endpoint>(*this, role, i));
      by_role[static_cast<size_t>(role)].push_back(servers.back().get());
    }
  }
  std::vector<std::string> dbservers;
  nlohmann::json known = nlohmann::json::object();
  for (const Endpoint* e : Servers(Role::kDBServer)) {
    dbservers.push_back(e->server_id());
    known[e->server_id()] = {{"rebootId", 1}};
  }
  documents.SetDBServers(std::move(dbservers), options.wal_max_bytes);
  // The DB servers' reboot IDs, as the cluster keeps them; a test reboots
  // one by raising its "rebootId".
  if (!known.empty()) agency.Set("/corvane/Current/ServersKnown", std::move(known));
}

Endpoint* State::FindById(std::string_view id) const {
  for (const auto& s : servers) {
    if (s->server_id() == id) return s.get();
  }
  return nullptr;
}

// Null when the index names no agent: with three agents, 0 to 2 give one, while -1 and 3 give
// null. The index is loaded once, so the value checked is the value used.
Endpoint* State::AgencyLeader() const {
  const int leader = agency_leader.load();
  const auto& agents = Servers(Role::kAgent);
  return leader >= 0 && static_cast<size_t>(leader) < agents.size() ? agents[static_cast<size_t>(leader)] : nullptr;
}

void State::ForgetMemoryOf(const Endpoint& server) {
  switch (server.role()) {
    case Role::kCoordinator:
      // Cursors are keyed by coordinator index, batches below by server name; each call must use
      // the key its store was filled with.
      cursors.DropOwner(server.index());
      break;
    case Role::kDBServer: {
      batches.DropServer(server.name());
      // One agency write, so that the long poll tells the change.
      const std::string key = "/corvane/Current/ServersKnown/" + server.server_id() + "/rebootId";
      (void)agency.Write(nlohmann::json::array({nlohmann::json::array({{{key, {{"op", "increment"}}}}})}));
      break;
    }
    // An agent loses nothing here: the agency trees belong to State, not to a single agent.
    case Role::kAgent:
      break;
  }
}

Result<std::unique_ptr<Cluster>> Cluster::Start(ClusterOptions options) {
  for (Role role : kRoles) {
    if (options.*Describe(role).count < 0) return Fail(errors::New("negative endpoint count"));
  }
  auto state = std::make_unique<State>(std::move(options));
  state->AddServers();
  // The constructor is private, so make_unique cannot be used. Owning the state before the first
  // Listen matters: if a later port fails, returning destroys the Cluster, whose Stop closes the
  // endpoints already listening.
  std::unique_ptr<Cluster> cluster(new Cluster(std::move(state)));
  const ClusterOptions& o = cluster->state_->options;
  for (Role role : kRoles) {
    const std::vector<int>& ports = o.*Describe(role).ports;
    const auto& servers = cluster->state_->Servers(role);
    // Ports are matched by index and a short list is filled up with free ones: {9001} for three
    // coordinators fixes the first and lets the system pick the other two.
    for (size_t i = 0; i < servers.size(); ++i) CS_CHECK(servers[i]->Listen(i < ports.size() ? ports[i] : 0));
  }
  cluster->state_->admin.Log("general", "INFO", "cluster started");
  return cluster;
}

Cluster::Cluster(std::unique_ptr<State> state) : state_(std::move(state)) {}

Cluster::~Cluster() { Stop(); }

void Cluster::Stop() {
  for (Endpoint* e : all_endpoints()) e->StopListening();
}

std::vector<std::string> Cluster::urls(Role role) const {
  std::vector<std::string> out;
  for (const Endpoint* e : state_->Servers(role)) out.push_back(e->url());
  return out;
}

Endpoint& Cluster::server(Role role, size_t i) { return *state_->Servers(role).at(i); }

std::vector<Endpoint*> Cluster::all_endpoints() {
  std::vector<Endpoint*> out;
  for (const auto& e : state_->servers) out.push_back(e.get());
  return out;
}

Endpoint* Cluster::Find(std::string_view name) {
  for (Endpoint* e : all_endpoints()) {
    if (e->name() == name) return e;
  }
  return nullptr;
}

Status Cluster::ClearAllFaults() {
  Status first = Ok();
  for (Endpoint* e : all_endpoints()) {
    // Goes on after a failure so that the remaining endpoints are still cleared; only the first
    // error is kept.
    if (auto st = e->ClearFaults(); !st && first) first = st;
  }
  return first;
}

Journal& Cluster::journal() { return state_->journal; }
AdminStore& Cluster::admin() { return state_->admin; }
JobStore& Cluster::jobs() { return state_->jobs; }
DatabaseStore& Cluster::databases() { return state_->databases; }
UserStore& Cluster::users() { return state_->users; }
DocumentStore& Cluster::documents() { return state_->documents; }
Clock& Cluster::clock() { return state_->clock; }

std::string Cluster::jwt_secret() const { return state_->auth.ActiveSecret(); }

Status Cluster::SetJwtSecret(std::string active, std::vector<std::string> passive) {
  return state_->auth.SetSecrets(std::move(active), std::move(passive));
}

std::string Cluster::TokenFor(std::string_view secret) const {
  // The header is "bearer <token>", or empty for an empty secret.
  std::string header = jwt::CreateCorvanedJwtAuthorizationHeader(secret).value_or("");
  // "bearer " is 7 characters long.
  return header.empty() ? header : header.substr(7);
}

std::string Cluster::AuthorizationHeader() const { return "bearer " + TokenFor(jwt_secret()); }

AgencyStore& Cluster::agency() { return state_->agency; }
AgencyStore& Cluster::transient_agency() { return state_->transient; }
ReplicationBatches& Cluster::batches() { return state_->batches; }

int Cluster::agency_leader() const { return state_->agency_leader.load(); }
// Stored unchecked; an index outside the agents makes State::AgencyLeader return null.
void Cluster::SetAgencyLeader(int index) { state_->agency_leader.store(index); }

std::string Cluster::DescribeJson() const {
  nlohmann::json doc = nlohmann::json::object();
  for (Role role : kRoles) {
    // Starts as an array so that a role without servers prints [] and not null.
    nlohmann::json list = nlohmann::json::array();
    for (const Endpoint* e : state_->Servers(role)) {
      list.push_back({{"name", e->name()},
                      {"url", e->url()},
                      {"endpoint", e->announced()},
                      {"port", e->port()},
                      {"id", e->server_id()}});
    }
    doc[std::string(Describe(role).plural)] = std::move(list);
  }
  doc["leader"] = state_->agency_leader.load();
  return doc.dump();
}

}  // namespace corvanesync::fakecluster
