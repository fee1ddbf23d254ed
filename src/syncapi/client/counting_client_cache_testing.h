// A client cache for tests that counts the distinct clients it handed out:
// how a test shows that callers with their own tokens share one client.
#pragma once

#include <mutex>
#include <set>

#include "syncapi/client/client_cache.h"

namespace corvanesync::syncapi::testing {

class CountingClientCache final : public Cacher {
 public:
  Result<std::shared_ptr<API>> GetClient(const EndpointsCreator& source, const Authentication& auth,
                                         bool insecureSkipVerify) override {
    auto client = cache_.GetClient(source, auth, insecureSkipVerify);
    if (client) {
      std::lock_guard lock(mu_);
      clients_.insert(client->get());
    }
    return client;
  }
  size_t Clients() {
    std::lock_guard lock(mu_);
    return clients_.size();
  }

 private:
  ClientCache cache_;
  std::mutex mu_;
  std::set<const API*> clients_;  // guarded by mu_
};

}  // namespace corvanesync::syncapi::testing
