#include "fakecluster/fakecluster.h"

#include <nlohmann/json.hpp>

#include "fakecluster/state.h"
#include "pkg/jwt/jwt.h"

namespace corvanesync::fakecluster {

State::State(ClusterOptions opts)
    : options(std::move(opts)),
      clock(options.clock ? *options.clock : RealClock()),
      started(std::chrono::steady_clock::now()),
      auth(clock, options.jwt_secret, options.token_ttl),
      store(clock, options.users),
      agency(clock),
      transient(clock),
      agency_leader(options.agency_leader) {}

Result<std::unique_ptr<Cluster>> Cluster::Start(ClusterOptions options) {
  if (options.coordinators < 0 || options.agents < 0) return Fail(errors::New("negative endpoint count"));
  auto state = std::make_unique<State>(std::move(options));
  const auto& o = state->options;
  for (int i = 0; i < o.coordinators; ++i) {
    state->coordinators.push_back(std::make_unique<Endpoint>(*state, Role::kCoordinator, i));
  }
  for (int i = 0; i < o.agents; ++i) state->agents.push_back(std::make_unique<Endpoint>(*state, Role::kAgent, i));
  std::unique_ptr<Cluster> cluster(new Cluster(std::move(state)));
  auto port = [](const std::vector<int>& ports, size_t i) { return i < ports.size() ? ports[i] : 0; };
  for (size_t i = 0; i < cluster->state_->coordinators.size(); ++i) {
    CS_CHECK(cluster->state_->coordinators[i]->Listen(port(o.coordinator_ports, i)));
  }
  for (size_t i = 0; i < cluster->state_->agents.size(); ++i) {
    CS_CHECK(cluster->state_->agents[i]->Listen(port(o.agent_ports, i)));
  }
  cluster->state_->store.Log("general", "INFO", "cluster started");
  return cluster;
}

Cluster::Cluster(std::unique_ptr<State> state) : state_(std::move(state)) {}

Cluster::~Cluster() { Stop(); }

void Cluster::Stop() {
  for (Endpoint* e : all_endpoints()) e->StopListening();
}

std::vector<std::string> Cluster::endpoints() const {
  std::vector<std::string> out;
  for (const auto& e : state_->coordinators) out.push_back(e->url());
  return out;
}

std::vector<std::string> Cluster::agents() const {
  std::vector<std::string> out;
  for (const auto& e : state_->agents) out.push_back(e->url());
  return out;
}

Endpoint& Cluster::coordinator(size_t i) { return *state_->coordinators.at(i); }
Endpoint& Cluster::agent(size_t i) { return *state_->agents.at(i); }

std::vector<Endpoint*> Cluster::all_endpoints() {
  std::vector<Endpoint*> out;
  for (const auto& e : state_->coordinators) out.push_back(e.get());
  for (const auto& e : state_->agents) out.push_back(e.get());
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
    if (auto st = e->ClearFaults(); !st && first) first = st;
  }
  return first;
}

Journal& Cluster::journal() { return state_->journal; }
Store& Cluster::store() { return state_->store; }
Clock& Cluster::clock() { return state_->clock; }

std::string Cluster::jwt_secret() const { return state_->auth.ActiveSecret(); }

Status Cluster::SetJwtSecret(std::string active, std::vector<std::string> passive) {
  return state_->auth.SetSecrets(std::move(active), std::move(passive));
}

std::string Cluster::AuthorizationHeader() const {
  return jwt::CreateCorvanedJwtAuthorizationHeader(jwt_secret()).value_or("");
}

AgencyStore& Cluster::agency() { return state_->agency; }
AgencyStore& Cluster::transient_agency() { return state_->transient; }

int Cluster::agency_leader() const { return state_->agency_leader.load(); }
void Cluster::SetAgencyLeader(int index) { state_->agency_leader.store(index); }

std::string Cluster::DescribeJson() const {
  auto list = [](const std::vector<std::unique_ptr<Endpoint>>& es) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : es) {
      out.push_back({{"name", e->name()},
                     {"url", e->url()},
                     {"endpoint", e->announced()},
                     {"port", e->port()},
                     {"id", e->server_id()}});
    }
    return out;
  };
  nlohmann::json doc = {{"coordinators", list(state_->coordinators)},
                        {"agents", list(state_->agents)},
                        {"leader", state_->agency_leader.load()}};
  return doc.dump();
}

}  // namespace corvanesync::fakecluster
