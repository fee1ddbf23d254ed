// The figures the simulated platform derives from the target master's
// status, and the credentials it takes from the agent's key file.
#include <gtest/gtest.h>

#include "base/certificates/keyfile.h"
#include "fakeplatform/target_replication.h"

namespace corvanesync::fakeplatform {
namespace {

syncapi::ShardSyncInfo Shard(bool inSync) {
  syncapi::ShardSyncInfo shard;
  shard.InSync = inSync;
  return shard;
}

TEST(TargetReplication, ProgressIsTheShareOfShardsInSyncOfTheLargerTotal) {
  struct Case {
    std::string name;
    std::vector<bool> shards;
    int total;
    float want;
  };
  const std::vector<Case> cases = {
      {"no shards yet", {}, 0, 0},
      {"a total reported before any shard is known", {}, 4, 0},
      {"half of the known shards", {true, false}, 0, 0.5},
      {"the source's total counts shards not known yet", {true, true}, 4, 0.5},
      {"every shard", {true, true, true}, 3, 1},
      {"more shards known than the total reported", {true, true, false, false}, 2, 0.5},
  };
  for (const auto& c : cases) {
    syncapi::SyncInfo status;
    status.TotalShardsCount = c.total;
    for (bool inSync : c.shards) status.Shards.push_back(Shard(inSync));
    EXPECT_FLOAT_EQ(replicationProgress(status), c.want) << c.name;
  }
}

TEST(TargetReplication, AKeyFileSplitsIntoTheCertificateChainAndTheKey) {
  const std::string chain =
      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\nBBBB\n-----END "
      "CERTIFICATE-----\n";
  const std::string key = "-----BEGIN EC PRIVATE KEY-----\nCCCC\n-----END EC PRIVATE KEY-----\n";
  const auto parts = splitKeyfile(certificates::KeyFileContent(chain, key));
  EXPECT_EQ(parts.ClientCertificate, chain);
  EXPECT_EQ(parts.ClientKey, key);
  EXPECT_TRUE(parts.ClientToken.empty());

  EXPECT_EQ(splitKeyfile("no blocks").ClientCertificate, "");
  // A block cut short ends the reading; what came before stays.
  const auto cut = splitKeyfile(chain + "-----BEGIN EC PRIVATE KEY-----\nCCCC\n");
  EXPECT_EQ(cut.ClientCertificate, chain);
  EXPECT_EQ(cut.ClientKey, "");
}

}  // namespace
}  // namespace corvanesync::fakeplatform
