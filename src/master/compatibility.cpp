/*
 * Compares a source and a target configuration rule by rule and collects readable findings, split
 * into errors and warnings. checkCompatibility fetches both configurations and hands them to
 * compareClusterConfigurations, which logs the figures of a rule group, runs it and appends what
 * it found. A finding does not stop the later groups, so one run reports all problems together.
 * The rules share no state, and their order matters only for the order of the log lines and
 * findings.
 */
#include "master/compatibility.h"

#include <fmt/format.h>

#include "json/codec.h"
#include "master/cluster_configuration.h"
#include "master/human_size.h"

namespace corvanesync::syncmaster {
namespace {

// A side's master versions: its first master's, then each later one that
// differs from that first in major or minor number (compared with the
// first only, so a version may appear twice).
std::vector<driver::Version> mastersVersions(const std::vector<syncapi::MasterInfo>& masters) {
  std::vector<driver::Version> versions;
  for (const syncapi::MasterInfo& m : masters) {
    const driver::Version v(m.Version);
    // The list has one entry exactly when all masters agree with the first: 1.4.0 and 1.4.7 give
    // [1.4.0], while 1.4.0, 1.5.0 and 1.5.1 give all three, as 1.5.1 is not compared with 1.5.0.
    if (versions.empty() || !isVersionAcceptable(versions.front(), v)) versions.push_back(v);
  }
  return versions;
}

std::string versionsText(const std::vector<driver::Version>& versions) {
  std::string text = "[";
  for (const driver::Version& v : versions) {
    // The opening bracket makes up the first character, so a longer text means that a version was
    // already written and a space is due. No versions give "[]".
    if (text.size() > 1) text += ' ';
    text += v.String();
  }
  return text + "]";
}

// The masters as a log field: their JSON form, null if they have none.
nlohmann::json mastersField(const std::vector<syncapi::MasterInfo>& masters) {
  auto text = json::Marshal(masters);
  // A list that cannot be marshalled is logged as null, and the parser is told not to throw, so
  // trouble with a log field does not stop the check.
  if (!text) return nullptr;
  return nlohmann::json::parse(*text, nullptr, false);
}

// Takes the new findings by value so that their strings can be moved. They go to the end, which
// keeps the order of the rules.
void appendFindings(std::vector<std::string>& to, std::vector<std::string> more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

// The patch number is ignored: 1.4.0 accepts 1.4.7 but not 1.5.0. Being a plain equality of two
// numbers, it gives the same answer with the arguments swapped.
bool isVersionAcceptable(const driver::Version& a, const driver::Version& b) {
  return a.Major() == b.Major() && a.Minor() == b.Minor();
}

std::vector<std::string> checkCompatibilityForCorvaneVersion(const syncapi::ClusterConfiguration& from,
                                                             const syncapi::ClusterConfiguration& to) {
  std::vector<std::string> errors;
  // Only the step down from enterprise is refused; a community source may go to an enterprise
  // target. The version test below runs in either case, so both errors can appear together.
  if (from.Version.IsEnterprise() && !to.Version.IsEnterprise()) {
    errors.emplace_back("can not synchronize from enterprise version to community version");
  }
  // Compares full versions, patch included: 3.11.10 to 3.11.9 is an error, while equal versions
  // pass.
  if (from.Version.Version.CompareTo(to.Version.Version) > 0) {
    errors.push_back(fmt::format("target cluster has lower version \"{}\" than source cluster \"{}\"",
                                 to.Version.Version.String(), from.Version.Version.String()));
  }
  return errors;
}

// The two conditions exclude each other, so there is at most one finding, and none when both sides
// agree on the model.
compatibilityFindings checkCompatibilityForShardingModel(const syncapi::ClusterConfiguration& from,
                                                         const syncapi::ClusterConfiguration& to) {
  compatibilityFindings found;
  if (from.ForceMevrin && !to.ForceMevrin) {
    found.warnings.emplace_back("target cluster is not solo-slab model, but source cluster is solo-slab model");
  }
  if (to.ForceMevrin && !from.ForceMevrin) {
    std::string message = "target cluster is solo-slab model, but source cluster is not solo-slab model";
    // With at most one shard per collection the target's model costs the source nothing it uses,
    // so this is a warning. From two shards on it becomes an error with the reason added to the
    // same message.
    if (from.MaxUsedNumberOfShards <= 1) {
      found.warnings.push_back(std::move(message));
    } else {
      found.errors.push_back(message + ", and it has collection with multiple shards");
    }
  }
  return found;
}

std::vector<std::string> checkCompatibilityForDBServers(const syncapi::ClusterConfiguration& from,
                                                        const syncapi::ClusterConfiguration& to) {
  std::vector<std::string> errors;
  // A solo-slab source keeps each database on one server, so its server
  // count says nothing about what the target needs.
  if (!from.ForceMevrin && to.DBServersCount < from.DBServersCount) {
    errors.push_back(fmt::format("source cluster has more \"{}\" DB servers than target cluster \"{}\"",
                                 from.DBServersCount, to.DBServersCount));
  }
  // Applies to a solo-slab source too, as each copy of a shard needs a server of its own. A source
  // with 3 servers and factor 2 against a target with 1 server gives this error alone if it forces
  // solo-slab, and both errors if not.
  if (to.DBServersCount < from.MaxUsedReplicationFactor) {
    errors.push_back(fmt::format(
        "source cluster uses collections with replication factor {}, but target cluster can support only {} "
        "(number of DB Servers)",
        from.MaxUsedReplicationFactor, to.DBServersCount));
  }
  return errors;
}

std::vector<std::string> checkCompatibilityForDeploymentType(const syncapi::ClusterConfiguration& from,
                                                             const syncapi::ClusterConfiguration& to) {
  std::vector<std::string> errors;
  // The sides are tested separately, so two wrong deployments give two errors, the source's first.
  if (!from.IsCluster) errors.emplace_back("source cluster must be type of \"cluster\"");
  if (!to.IsCluster) errors.emplace_back("target cluster must be type of \"cluster\"");
  return errors;
}

std::vector<std::string> checkCompatibilityForMasters(const std::vector<syncapi::MasterInfo>& from,
                                                      const std::vector<syncapi::MasterInfo>& to) {
  std::vector<std::string> errors;
  for (const syncapi::MasterInfo& s : from) {
    for (const syncapi::MasterInfo& t : to) {
      // Identity rests on the ID alone. Two masters with the same endpoint text but different IDs
      // do not intersect.
      if (s.ID != t.ID) continue;
      errors.push_back(
          fmt::format("master \"{}\" in source cluster intersects with master \"{}\" in the target cluster", s.Endpoint,
                      t.Endpoint));
    }
  }
  // A side without masters has an empty version list, whose size is not 1, so without this return
  // it would be reported as incompatible.
  if (from.empty() || to.empty()) return errors;
  const std::vector<driver::Version> fromVersions = mastersVersions(from);
  const std::vector<driver::Version> toVersions = mastersVersions(to);
  // The sizes are tested first: a side with mixed versions fails even if its first version matches
  // the other side, as with [1.4.0 1.5.2] against [1.4.0].
  if (fromVersions.size() != 1 || toVersions.size() != 1 || !isVersionAcceptable(fromVersions[0], toVersions[0])) {
    errors.push_back(fmt::format(
        "source CorvaneSync masters versions \"{}\" are incompatible with target CorvaneSync masters versions \"{}\"",
        versionsText(fromVersions), versionsText(toVersions)));
  }
  return errors;
}

std::vector<std::string> checkCompatibilityForDiskUsage(const syncapi::ClusterConfiguration& from,
                                                        const syncapi::ClusterConfiguration& to) {
  std::vector<std::string> warnings;
  // Zero stands for a figure that was not reported, which is what GetClusterConfiguration leaves
  // for databases below 3.8.0. Without this test a target free space of 0 would bring a warning
  // based on no data.
  if (from.DiskSpaceTotal == 0 || from.DiskSpaceFree == 0 || to.DiskSpaceTotal == 0 || to.DiskSpaceFree == 0) {
    return warnings;
  }
  const int64_t sourceUsed = from.DiskSpaceTotal - from.DiskSpaceFree;
  // A source with 4.0 GB in total and 2.5 GB free uses 1.5 GB, so a target with 1.0 GB free draws
  // the warning. Exactly 1.5 GB free would pass.
  if (to.DiskSpaceFree < sourceUsed) {
    warnings.push_back(fmt::format("source disk usage ({}) is higher than target free disk space ({})",
                                   HumanSize(sourceUsed), HumanSize(to.DiskSpaceFree)));
  }
  return warnings;
}

compatibilityFindings compareClusterConfigurations(const logging::Logger& log,
                                                   const syncapi::ClusterConfiguration& from,
                                                   const syncapi::ClusterConfiguration& to) {
  compatibilityFindings found;
  log.Info()
      .Bool("fromIsEnterprise", from.Version.IsEnterprise())
      .Str("fromVersion", from.Version.Version.String())
      .Bool("toIsEnterprise", to.Version.IsEnterprise())
      .Str("toVersion", to.Version.Version.String())
      .Msg("Checking synchronization for CorvaneDB versions");
  appendFindings(found.errors, checkCompatibilityForCorvaneVersion(from, to));

  log.Info()
      .Bool("fromForceMevrin", from.ForceMevrin)
      .Int("fromMaxUsedNumberOfShards", from.MaxUsedNumberOfShards)
      .Bool("toForceMevrin", to.ForceMevrin)
      .Int("toMaxUsedNumberOfShards", to.MaxUsedNumberOfShards)
      .Msg("Checking synchronization for CorvaneDB sharding model");
  // The one rule group that can yield either kind of finding, so its result is held here and split
  // over the two lists.
  compatibilityFindings sharding = checkCompatibilityForShardingModel(from, to);
  appendFindings(found.errors, std::move(sharding.errors));
  appendFindings(found.warnings, std::move(sharding.warnings));

  log.Info()
      .Int("fromMaxUsedReplicationFactor", from.MaxUsedReplicationFactor)
      .Int("fromNumberOfDBServers", from.DBServersCount)
      .Int("toNumberOfDBServers", to.DBServersCount)
      .Msg("Checking synchronization for number of DB servers");
  appendFindings(found.errors, checkCompatibilityForDBServers(from, to));

  log.Info()
      .Bool("fromCluster", from.IsCluster)
      .Bool("toCluster", to.IsCluster)
      .Msg("Checking synchronization for type of deployments");
  appendFindings(found.errors, checkCompatibilityForDeploymentType(from, to));

  // A configuration may carry no master list at all. It is treated like an empty one, which finds
  // no intersection and skips the version comparison.
  const std::vector<syncapi::MasterInfo> fromMasters = from.MastersInfo.value_or(std::vector<syncapi::MasterInfo>{});
  const std::vector<syncapi::MasterInfo> toMasters = to.MastersInfo.value_or(std::vector<syncapi::MasterInfo>{});
  log.Info()
      .Json("fromMasters", mastersField(fromMasters))
      .Json("toMasters", mastersField(toMasters))
      .Msg("Checking synchronization for CorvaneSync masters intersection and version compatibility");
  appendFindings(found.errors, checkCompatibilityForMasters(fromMasters, toMasters));

  log.Info()
      .Str("fromDiskSpaceFree", HumanSize(from.DiskSpaceFree))
      .Str("fromDiskSpaceTotal", HumanSize(from.DiskSpaceTotal))
      .Str("toDiskSpaceFree", HumanSize(to.DiskSpaceFree))
      .Str("toDiskSpaceTotal", HumanSize(to.DiskSpaceTotal))
      .Msg("Checking synchronization for disk size");
  appendFindings(found.warnings, checkCompatibilityForDiskUsage(from, to));
  return found;
}

Result<compatibilityFindings> checkCompatibility(const Context& ctx, const logging::Logger& log,
                                                 syncapi::MasterAPI& source, syncapi::MasterAPI& targetMasters,
                                                 const access::Client& local) {
  // The source is asked first, so if it cannot answer, no request goes to the local cluster. An
  // error from this function means that the comparison did not take place; incompatibilities come
  // back as findings in a successful result.
  const syncapi::ClusterConfiguration from =
      CS_TRY_WRAP(source.GetClusterConfiguration(ctx), "failed to get source configuration");
  const syncapi::ClusterConfiguration to =
      CS_TRY_WRAP(GetClusterConfiguration(ctx, targetMasters, local), "failed to get target configuration");
  return compareClusterConfigurations(log, from, to);
}

}  // namespace corvanesync::syncmaster
