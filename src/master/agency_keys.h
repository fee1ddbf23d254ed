// The sync master's key tree in the agency. Every record a master stores
// lives below the two segments "corvanedb" and "corvanesync", so that
// every master of a cluster, and every later leader, finds what an earlier
// leader wrote:
//
//   leadership                      the leadership cell {"data", "ttl"}
//   masters/<server ID>             each master's endpoint (ttl 30 s)
//   programVersion                  the leader's program version
//   workerRegistry                  WorkerRegistry, version "0.2"
//   workerCA                        WorkerCA, version "0.1"
//   taskRegistry[/tasks|/messageTimeout|/structureVersion]       version "0.1"
//   mqRegistry[/topics|/structureVersion]                         version "0.1"
//   directMQTokens[/tokens|/structureVersion]                     version "0.2"
//   synchronizationState                                          version "0.2"
//
// Keys that hold a run-time value (a server ID, a token, a task ID) are
// made at use by appending it to the named key here. The values are built
// once, during static initialisation, and only read afterwards, so any
// thread may use them.
#pragma once

#include "base/runtime/event.h"
#include "driver/v1/agency/agency.h"

namespace corvanesync::syncmaster {

extern const driver::agency::Key agencyKeyPrefix;

extern const driver::agency::Key leaderIDKey;
extern const driver::agency::Key masterEndpointsKeyPrefix;
extern const driver::agency::Key workerRegistryKey;
extern const driver::agency::Key workerCAKey;
extern const driver::agency::Key taskRegistryKey;
extern const driver::agency::Key taskRegistryKeyTasks;
extern const driver::agency::Key taskRegistryKeyMessageTimeout;
extern const driver::agency::Key taskRegistryKeyStructureVersion;
extern const driver::agency::Key mqRegistryKey;
extern const driver::agency::Key mqRegistryKeyTopics;
extern const driver::agency::Key mqRegistryKeyStructureVersion;
extern const driver::agency::Key directMQTokensKey;
extern const driver::agency::Key directMQTokensKeyTokens;
extern const driver::agency::Key directMQTokensKeyStructureVersion;
extern const driver::agency::Key synchronizationStateKey;

// The lifetime of the leadership cell; the holder renews it halfway.
inline constexpr Duration leaderTTL = std::chrono::seconds(30);
// How long the task, message-queue and direct-queue token services retry
// loading their record when their master begins to lead.
inline constexpr Duration agencyReadTimeout = std::chrono::seconds(120);

}  // namespace corvanesync::syncmaster
