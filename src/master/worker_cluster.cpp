/*
 * Wraps a shared cluster service in an adapter that a sync worker can hold, and takes it back out
 * later. Both JWT secret calls go straight to the service's Config, so the adapter keeps no second
 * copy to fall out of step.
 */
#include "master/worker_cluster.h"

#include <string>

#include "cluster/service/config.h"
#include "worker/cluster.h"

namespace corvanesync::syncmaster {
namespace {

class workerCluster final : public syncworker::Cluster {
 public:
  explicit workerCluster(std::shared_ptr<cluster::Cluster> service) : service_(std::move(service)) {}
  void SetJWTSecret(const std::string& secret) override { service_->Config->SetJWTSecret(secret); }
  std::string GetJWTSecret() const override { return service_->Config->GetJWTSecret(); }
  const std::shared_ptr<cluster::Cluster>& Service() const { return service_; }

 private:
  const std::shared_ptr<cluster::Cluster> service_;
};

}  // namespace

syncworker::ClusterPtr NewWorkerCluster(std::shared_ptr<cluster::Cluster> service) {
  return std::make_shared<workerCluster>(std::move(service));
}

std::shared_ptr<cluster::Cluster> WorkerClusterService(const syncworker::ClusterPtr& cluster) {
  // The adapter class is local to this file, so a cluster of another kind, or a null one, gives
  // null here.
  const auto* made = dynamic_cast<const workerCluster*>(cluster.get());
  return made ? made->Service() : nullptr;
}

}  // namespace corvanesync::syncmaster
