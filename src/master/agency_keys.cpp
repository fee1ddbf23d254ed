/*
 * Builds the named agency keys by extending one two-segment prefix with CreateSubKey, some of them
 * in two steps. Objects in one source file are initialised in the order of their definitions, so a
 * parent key must stay above the keys made from it. That order does not reach across source files:
 * a static object elsewhere must not read these keys in its own initialiser.
 */
#include "master/agency_keys.h"

namespace corvanesync::syncmaster {

// A const at namespace scope is local to its source file unless declared extern first, so these
// definitions need the header's declarations to be visible elsewhere.
const driver::agency::Key agencyKeyPrefix{"corvanedb", "corvanesync"};

const driver::agency::Key leaderIDKey = agencyKeyPrefix.CreateSubKey({"leadership"});
const driver::agency::Key masterEndpointsKeyPrefix = agencyKeyPrefix.CreateSubKey({"masters"});
const driver::agency::Key workerRegistryKey = agencyKeyPrefix.CreateSubKey({"workerRegistry"});
const driver::agency::Key workerCAKey = agencyKeyPrefix.CreateSubKey({"workerCA"});
const driver::agency::Key taskRegistryKey = agencyKeyPrefix.CreateSubKey({"taskRegistry"});
const driver::agency::Key taskRegistryKeyTasks = taskRegistryKey.CreateSubKey({"tasks"});
const driver::agency::Key taskRegistryKeyMessageTimeout = taskRegistryKey.CreateSubKey({"messageTimeout"});
const driver::agency::Key taskRegistryKeyStructureVersion = taskRegistryKey.CreateSubKey({"structureVersion"});
const driver::agency::Key mqRegistryKey = agencyKeyPrefix.CreateSubKey({"mqRegistry"});
const driver::agency::Key mqRegistryKeyTopics = mqRegistryKey.CreateSubKey({"topics"});
const driver::agency::Key mqRegistryKeyStructureVersion = mqRegistryKey.CreateSubKey({"structureVersion"});
const driver::agency::Key directMQTokensKey = agencyKeyPrefix.CreateSubKey({"directMQTokens"});
const driver::agency::Key directMQTokensKeyTokens = directMQTokensKey.CreateSubKey({"tokens"});
const driver::agency::Key directMQTokensKeyStructureVersion = directMQTokensKey.CreateSubKey({"structureVersion"});
const driver::agency::Key synchronizationStateKey = agencyKeyPrefix.CreateSubKey({"synchronizationState"});

}  // namespace corvanesync::syncmaster
